"""The host's HTTP/1.1 request rules, through the real server: methods,
targets, Host, versions, fragments, and chunked request bodies."""
import os
import subprocess
import time
import unittest

from sitio import ServidorPorClase, Sitio, abrir, esperar, leer_todo, pedir, pedir_en_partes, separar, sin_fecha

# Echoes the method, the query, the declared length and the body it got.
CGI_ECO = """#!/bin/sh
printf 'Content-Type: application/octet-stream\\r\\n\\r\\n%s|%s|%s|' "$REQUEST_METHOD" "$QUERY_STRING" "$CONTENT_LENGTH"
[ "${CONTENT_LENGTH:-0}" -gt 0 ] && exec /usr/bin/head -c "$CONTENT_LENGTH"
exit 0
"""

# Runs only when a target outside the CGI folder reaches it.
CGI_FUERA = """#!/bin/sh
printf 'Content-Type: text/plain\\r\\n\\r\\nfuera\\n'
"""

PIDE_TROCEADO = b"POST /eco.cgi HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"


def trozos(cuerpo, tamanos):
    """`cuerpo` in chunks of the given sizes (the rest in the last), then the last chunk."""
    salida, i = b"", 0
    for t in tamanos + [len(cuerpo)]:
        parte = cuerpo[i:i + t]
        if parte:
            salida += b"%x\r\n" % len(parte) + parte + b"\r\n"
        i += len(parte)
    return salida + b"0\r\n\r\n"


class Reglas(ServidorPorClase):
    EXTRA = "server.max.cuerpo = 100000\nserver.max.cabecera = 4096\n"

    @classmethod
    def preparar(cls, sitio):
        sitio.escribir("www/cgi-bin/eco.cgi", CGI_ECO, modo=0o755)
        os.makedirs(os.path.join(sitio.raiz, "cgi-bin.old"))
        sitio.escribir("www/cgi-bin.old/viejo.cgi", CGI_FUERA, modo=0o755)

    def test_pedidos_crudos(self):
        hola = ("HTTP/1.1 200 OK", b"hola\n")
        inicio = ("HTTP/1.1 200 OK", b"<!DOCTYPE html><title>inicio</title><p>inicio</p>\n")
        mal = ("HTTP/1.1 400 Bad Request", None)
        biblioteca = ("HTTP/1.1 400 Peticion Erronea", b"")
        desconocido = ("HTTP/1.1 501 Not Implemented", None)
        casos = [
            # Methods are case-sensitive: the parser would upper-case these.
            ("lower-case GET", b"get /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n", desconocido),
            ("mixed-case POST", b"Post /eco.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na", desconocido),
            ("mixed-case HEAD", b"hEAD /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n", desconocido),
            ("another method", b"PUT /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n", ("HTTP/1.1 405 Method Not Allowed", None)),
            ("another method in lower case", b"put /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n", desconocido),
            # Host.
            ("HTTP/1.1 without Host", b"GET /hola.txt HTTP/1.1\r\n\r\n", mal),
            ("two Host lines", b"GET /hola.txt HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n", mal),
            ("Host with a blank", b"GET /hola.txt HTTP/1.1\r\nHost: a b\r\n\r\n", mal),
            ("Host with a slash", b"GET /hola.txt HTTP/1.1\r\nHost: a/b\r\n\r\n", mal),
            ("Host with user information", b"GET /hola.txt HTTP/1.1\r\nHost: a@b\r\n\r\n", mal),
            ("Host with a port that is not a number", b"GET /hola.txt HTTP/1.1\r\nHost: a:8x\r\n\r\n", mal),
            ("Host name and port", b"GET /hola.txt HTTP/1.1\r\nHost: ejemplo.org:8080\r\n\r\n", hola),
            ("Host IPv6 literal", b"GET /hola.txt HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", hola),
            ("HTTP/1.0 without Host", b"GET /hola.txt HTTP/1.0\r\n\r\n", hola),
            ("HTTP/1.0 with a bad Host", b"GET /hola.txt HTTP/1.0\r\nHost: a b\r\n\r\n", mal),
            # Versions and empty lines before the request.
            ("HTTP/1.9 is served", b"GET /hola.txt HTTP/1.9\r\nHost: x\r\n\r\n", hola),
            ("HTTP/1.9 follows HTTP/1.1 rules", b"GET /hola.txt HTTP/1.9\r\n\r\n", mal),
            ("HTTP/2.0", b"GET /hola.txt HTTP/2.0\r\nHost: x\r\n\r\n", ("HTTP/1.1 505 HTTP Version Not Supported", None)),
            ("HTTP/1.10", b"GET /hola.txt HTTP/1.10\r\nHost: x\r\n\r\n", ("HTTP/1.1 505 HTTP Version Not Supported", None)),
            ("empty lines before the request", b"\r\n\n\r\nGET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n", hola),
            # Fragments never reach the mapping or QUERY_STRING.
            ("fragment of a file", b"GET /hola.txt#arriba HTTP/1.1\r\nHost: x\r\n\r\n", hola),
            ("fragment after a query", b"GET /eco.cgi?a=1#f HTTP/1.1\r\nHost: x\r\n\r\n",
             ("HTTP/1.1 200 OK", b"GET|a=1|0|")),
            ("fragment before a '?'", b"GET /eco.cgi#f?a=1 HTTP/1.1\r\nHost: x\r\n\r\n",
             ("HTTP/1.1 200 OK", b"GET||0|")),
            # Target forms.
            ("target without a slash", b"GET .old/viejo.cgi HTTP/1.1\r\nHost: x\r\n\r\n", mal),
            ("relative target", b"GET hola.txt HTTP/1.1\r\nHost: x\r\n\r\n", mal),
            ("absolute target", b"GET http://ejemplo.org/hola.txt HTTP/1.1\r\nHost: x\r\n\r\n", hola),
            ("absolute target, scheme in capitals, port, query, fragment",
             b"POST HTTP://ejemplo.org:8080/eco.cgi?b=2#f HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nzz",
             ("HTTP/1.1 200 OK", b"POST||2|zz")),
            ("absolute target without a path", b"GET http://ejemplo.org HTTP/1.1\r\nHost: x\r\n\r\n", inicio),
            ("absolute target with an empty host", b"GET http:///hola.txt HTTP/1.1\r\nHost: x\r\n\r\n", mal),
            ("absolute target with user information", b"GET http://u@x/hola.txt HTTP/1.1\r\nHost: x\r\n\r\n", mal),
            ("absolute target of another scheme", b"GET ftp://x/hola.txt HTTP/1.1\r\nHost: x\r\n\r\n", mal),
            ("authority target", b"CONNECT x:443 HTTP/1.1\r\nHost: x\r\n\r\n", ("HTTP/1.1 405 Method Not Allowed", None)),
            ("asterisk for OPTIONS", b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", ("HTTP/1.1 200 OK", b"")),
            ("asterisk for GET", b"GET * HTTP/1.1\r\nHost: x\r\n\r\n", mal),
        ]
        for nombre, datos, (linea_esperada, cuerpo_esperado) in casos:
            with self.subTest(nombre):
                linea, cabeceras, cuerpo = separar(pedir(self.puerto, datos))
                self.assertEqual(linea, linea_esperada)
                if cuerpo_esperado is not None:
                    self.assertEqual(cuerpo, cuerpo_esperado)
                else:
                    self.assertEqual(int(dict(cabeceras)["Content-Length"]), len(cuerpo))
        # The access log keeps the request line as sent.
        self.sitio.registro_con(b'"GET /eco.cgi?a=1#f HTTP/1.1" 200 10\n')

    def test_metodos(self):
        """Methods the library has no road for: the server's own answers,
        with what it allows, wherever the path leads."""
        casos = [
            ("PUT", "/hola.txt", 405), ("DELETE", "/hola.txt", 405), ("PATCH", "/eco.cgi", 405),
            ("TRACE", "/", 405), ("OPTIONS", "/hola.txt", 405), ("CONNECT", "/nada", 405), ("CONNECT", "x:443", 405), ("OPTIONS", "*", 200),
            ("PROPFIND", "/hola.txt", 501), ("BREW", "/eco.cgi", 501), ("options", "/", 501), ("Delete", "/", 501),
            ("GET", "/%2fhola.txt", 400),
        ]
        for metodo, recurso, estado in casos:
            with self.subTest(f"{metodo} {recurso}"):
                linea, cabeceras, cuerpo = separar(pedir(
                    self.puerto, f"{metodo} {recurso} HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc".encode()))
                c = dict(cabeceras)
                self.assertEqual(int(linea.split()[1]), estado, linea)
                self.assertEqual(int(c.get("Content-Length", 0)), len(cuerpo))
                self.assertEqual(c.get("Allow"), "GET, HEAD, POST" if estado in (200, 405) else None)
                if estado == 200:
                    self.assertEqual(cuerpo, b"")
        r = subprocess.run(["curl", "-sS", "-X", "DELETE", "-o", "/dev/null", "-w", "%{http_code}",
                            f"http://127.0.0.1:{self.puerto}/hola.txt"], capture_output=True, timeout=30)
        self.assertEqual(r.stdout, b"405")
        self.assertTrue(os.path.exists(os.path.join(self.sitio.raiz, "hola.txt")))
        self.sitio.registro_con(b'"BREW /eco.cgi HTTP/1.1" 501 ')

    def test_cuerpo_troceado_llega_entero(self):
        binario = bytes(range(256)) * 300 + b"\r\n0\r\n\r\n\0fin"
        casos = [
            ("one chunk", PIDE_TROCEADO + trozos(b"hola", []), b"hola"),
            ("empty body", PIDE_TROCEADO + b"0\r\n\r\n", b""),
            ("extensions, leading zeros, upper-case hex and trailers",
             PIDE_TROCEADO + b"0003;nombre=valor;otra=\"a b\"\r\nabc\r\n00A ; x\r\n0123456789\r\n"
             b"000;fin\r\nX-Suma: 1\r\nX-Otra: 2\r\n\r\n", b"abc0123456789"),
            ("binary body in chunks of many sizes", PIDE_TROCEADO + trozos(binario, [1, 2, 4093, 65536, 7]), binario),
        ]
        for nombre, datos, cuerpo in casos:
            with self.subTest(nombre):
                # Cut everywhere the framing can be: mid size line, mid data, mid CR LF.
                partes = [datos[i:i + 13] for i in range(0, 208, 13)] + [datos[208:]]
                for envio in (datos,), partes:
                    linea, _, salida = separar(pedir_en_partes(self.puerto, envio))
                    self.assertEqual(linea, "HTTP/1.1 200 OK")
                    self.assertEqual(salida, b"POST||%d|" % len(cuerpo) + cuerpo)

    def test_cuerpo_troceado_a_un_programa_real(self):
        cuerpo = b"asunto=trozos&texto=uno+dos"
        linea, _, salida = separar(pedir(self.puerto, PIDE_TROCEADO.replace(b"eco", b"mensaje") +
                                         trozos(cuerpo, [5, 9])))
        self.assertEqual(linea, "HTTP/1.1 200 OK")
        self.assertIn(b'<span id="bytes">%d</span>' % len(cuerpo), salida)
        self.assertIn(b'<span id="texto">uno dos</span>', salida)

    def test_curl_sube_troceado_con_100_continue(self):
        cuerpo = os.urandom(90000)
        ruta = self.sitio.escribir("subida.bin", cuerpo)
        r = subprocess.run(["curl", "-sS", "-v", "-H", "Transfer-Encoding: chunked", "-H", "Expect: 100-continue",
                            "--data-binary", "@" + ruta, f"http://127.0.0.1:{self.puerto}/eco.cgi"],
                           capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"< HTTP/1.1 100 Continue", r.stderr)
        self.assertEqual(r.stdout, b"POST||90000|" + cuerpo)

    def test_cuerpo_troceado_mal_formado_o_demasiado_grande(self):
        mal, grande = "HTTP/1.1 400 Bad Request", "HTTP/1.1 413 Content Too Large"
        casos = [
            ("data longer than its size", PIDE_TROCEADO + b"3\r\nabcd\r\n0\r\n\r\n", mal),
            ("size that is not hexadecimal", PIDE_TROCEADO + b"g\r\nabc\r\n0\r\n\r\n", mal),
            ("no size", PIDE_TROCEADO + b"\r\nabc\r\n0\r\n\r\n", mal),
            ("sign before the size", PIDE_TROCEADO + b"+3\r\nabc\r\n0\r\n\r\n", mal),
            ("junk after the size", PIDE_TROCEADO + b"3 x\r\nabc\r\n0\r\n\r\n", mal),
            ("control byte in an extension", PIDE_TROCEADO + b"3;a=\x01\r\nabc\r\n0\r\n\r\n", mal),
            ("bare LF after the size", PIDE_TROCEADO + b"3\nabc\r\n0\r\n\r\n", mal),
            ("bare LF after the data", PIDE_TROCEADO + b"3\r\nabc\n0\r\n\r\n", mal),
            ("size line longer than kept", PIDE_TROCEADO + b"0" * 5000 + b"3\r\nabc\r\n0\r\n\r\n", mal),
            ("trailer without a colon", PIDE_TROCEADO + b"3\r\nabc\r\n0\r\nX-Suma 1\r\n\r\n", mal),
            ("trailers over the head limit", PIDE_TROCEADO + b"0\r\n" + b"X-A: b\r\n" * 600 + b"\r\n",
             "HTTP/1.1 431 Request Header Fields Too Large"),
            ("one chunk over the limit", PIDE_TROCEADO + b"186a1\r\n", grande),
            ("chunks that add up over the limit", PIDE_TROCEADO + trozos(b"a" * 100001, [50000]), grande),
            ("size beyond any number", PIDE_TROCEADO + b"f" * 40 + b"\r\n", grande),
            ("chunked and Content-Length",
             b"POST /eco.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"3\r\nabc\r\n0\r\n\r\n", mal),
            ("chunked from an HTTP/1.0 client",
             b"POST /eco.cgi HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", mal),
            ("another coding before chunked",
             b"POST /eco.cgi HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "HTTP/1.1 411 Length Required"),
            ("chunked twice",
             b"POST /eco.cgi HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
             "HTTP/1.1 411 Length Required"),
        ]
        for nombre, datos, esperado in casos:
            with self.subTest(nombre):
                linea, cabeceras, cuerpo = separar(pedir(self.puerto, datos))
                self.assertEqual(linea, esperado)
                self.assertEqual(int(dict(cabeceras)["Content-Length"]), len(cuerpo))

    def test_nada_se_sirve_de_un_cuerpo_troceado_cortado(self):
        pedido = PIDE_TROCEADO + b"3;x=1\r\nabc\r\n0\r\nX-Suma: 1\r\n\r\n"
        for corte in range(len(PIDE_TROCEADO), len(pedido)):
            with self.subTest(corte=corte):
                self.assertEqual(pedir(self.puerto, pedido[:corte], cerrar_escritura=True), b"")
        self.assertEqual(separar(pedir(self.puerto, pedido, cerrar_escritura=True))[2], b"POST||3|abc")

    def test_cuerpo_troceado_que_se_detiene(self):
        linea, _, _ = separar(pedir(self.puerto, PIDE_TROCEADO + b"5\r\nab", espera=10))
        self.assertEqual(linea, "HTTP/1.1 408 Request Timeout")


class ReglasEnRedes(Reglas):
    """The same rules with several connection loops: a CGI request whose
    client ends its side once it is sent still gets its answer."""
    EXTRA = Reglas.EXTRA + "server.procesos.red = 4\n"


class Semantica(ServidorPorClase):
    """HEAD, If-Modified-Since and Range, answered by the host around the library."""
    MODIFICADO = 1577934245  # Thu, 02 Jan 2020 03:04:05 GMT
    FECHA = "Thu, 02 Jan 2020 03:04:05 GMT"

    @classmethod
    def preparar(cls, sitio):
        sitio.escribir("www/cgi-bin/eco.cgi", CGI_ECO, modo=0o755)
        sitio.escribir("www/diez.txt", "0123456789")
        sitio.escribir("www/vacio.txt", "")
        for f in ("diez.txt", "vacio.txt", "hola.txt"):
            os.utime(os.path.join(sitio.raiz, f), (cls.MODIFICADO, cls.MODIFICADO))

    def pedir(self, metodo, recurso, cabeceras=""):
        return separar(pedir(self.puerto, f"{metodo} {recurso} HTTP/1.1\r\nHost: x\r\n{cabeceras}\r\n".encode()))

    def curl(self, *argumentos):
        r = subprocess.run(["curl", "-sS", *argumentos], capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_head_es_el_get_sin_cuerpo(self):
        for recurso in ("/hola.txt", "/diez.txt", "/eco.cgi?a=1", "/nada.html", "/app4.login"):
            with self.subTest(recurso):
                linea_get, cab_get, cuerpo = self.pedir("GET", recurso)
                linea, cab, vacio = self.pedir("HEAD", recurso)
                self.assertEqual(linea, linea_get)
                self.assertEqual(vacio, b"")
                sin_fecha = lambda c: [(n, v) for n, v in c if n != "Date"]
                self.assertEqual(sin_fecha(cab), sin_fecha(cab_get))
                self.assertEqual(int(dict(cab)["Content-Length"]), len(cuerpo))
        self.assertRegex(self.sitio.registro_con(b'"HEAD /app4.login').decode().splitlines()[-1],
                         r'"HEAD /app4\.login HTTP/1\.1" \d+ -$')
        cabeza = self.curl("-I", f"http://127.0.0.1:{self.puerto}/hola.txt").decode()
        self.assertTrue(cabeza.startswith("HTTP/1.1 200 OK\r\n"), cabeza)
        self.assertIn("\r\nContent-Length: 5\r\n", cabeza)
        self.assertIn("\r\nAccept-Ranges: bytes\r\n", cabeza)
        self.assertIn(f"\r\nLast-Modified: {self.FECHA}\r\n", cabeza)

    def test_si_modificado_desde(self):
        casos = [
            ("the file's own date", "GET", "/diez.txt", f"If-Modified-Since: {self.FECHA}", 304),
            ("a later date", "GET", "/diez.txt", "If-Modified-Since: Fri, 01 Jan 2021 00:00:00 GMT", 304),
            ("one second earlier", "GET", "/diez.txt", "If-Modified-Since: Thu, 02 Jan 2020 03:04:04 GMT", 200),
            ("the obsolete long form", "GET", "/diez.txt", "If-Modified-Since: Thursday, 02-Jan-20 03:04:05 GMT", 304),
            ("the asctime form", "GET", "/diez.txt", "If-Modified-Since: Thu Jan  2 03:04:05 2020", 304),
            ("not a date", "GET", "/diez.txt", "If-Modified-Since: ayer", 200),
            ("a date in the future", "GET", "/diez.txt", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT", 200),
            ("with If-None-Match", "GET", "/diez.txt", f"If-Modified-Since: {self.FECHA}\r\nIf-None-Match: \"a\"", 200),
            ("a program", "GET", "/eco.cgi", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT", 200),
            ("HEAD", "HEAD", "/diez.txt", f"If-Modified-Since: {self.FECHA}", 304),
        ]
        for nombre, metodo, recurso, cabecera, estado in casos:
            with self.subTest(nombre):
                linea, cabeceras, cuerpo = self.pedir(metodo, recurso, cabecera + "\r\n")
                c = dict(cabeceras)
                if estado == 304:
                    self.assertEqual(linea, "HTTP/1.1 304 Not Modified")
                    self.assertEqual(cuerpo, b"")
                    self.assertNotIn("Content-Length", c)
                    self.assertEqual(c["Last-Modified"], self.FECHA)
                else:
                    self.assertEqual(linea, "HTTP/1.1 200 OK")
                    self.assertEqual(int(c["Content-Length"]), len(cuerpo))
        url = f"http://127.0.0.1:{self.puerto}/diez.txt"
        self.assertEqual(self.curl("-z", self.FECHA, "-w", "%{http_code}", url), b"304")
        self.assertEqual(self.curl("-z", "Thu, 02 Jan 2020 03:04:04 GMT", url), b"0123456789")

    def test_rangos(self):
        casos = [
            ("first and last", "/diez.txt", "bytes=2-5", 206, "bytes 2-5/10", b"2345"),
            ("from a byte on", "/diez.txt", "bytes=7-", 206, "bytes 7-9/10", b"789"),
            ("the last bytes", "/diez.txt", "bytes=-3", 206, "bytes 7-9/10", b"789"),
            ("more last bytes than the file has", "/diez.txt", "bytes=-30", 206, "bytes 0-9/10", b"0123456789"),
            ("past the end", "/diez.txt", "bytes=5-100", 206, "bytes 5-9/10", b"56789"),
            ("number beyond any size", "/diez.txt", "bytes=9-99999999999999999999999", 206, "bytes 9-9/10", b"9"),
            ("blanks around", "/diez.txt", "bytes = 1-1 ", 206, "bytes 1-1/10", b"1"),
            ("starting at the end", "/diez.txt", "bytes=10-", 416, "bytes */10", b""),
            ("no last bytes", "/diez.txt", "bytes=-0", 416, "bytes */10", b""),
            ("empty file", "/vacio.txt", "bytes=0-", 416, "bytes */0", b""),
            ("several ranges", "/diez.txt", "bytes=0-1,4-5", 200, None, b"0123456789"),
            ("last before first", "/diez.txt", "bytes=5-2", 200, None, b"0123456789"),
            ("another unit", "/diez.txt", "items=0-1", 200, None, b"0123456789"),
            ("not a number", "/diez.txt", "bytes=a-1", 200, None, b"0123456789"),
            ("If-Range with the file's date", "/diez.txt", f"bytes=0-0\r\nIf-Range: {self.FECHA}", 206,
             "bytes 0-0/10", b"0"),
            ("If-Range with another date", "/diez.txt", "bytes=0-0\r\nIf-Range: Fri, 01 Jan 2021 00:00:00 GMT", 200,
             None, b"0123456789"),
            ("a program", "/eco.cgi", "bytes=0-0", 200, None, b"GET||0|"),
        ]
        for nombre, recurso, rango, estado, contenido, esperado in casos:
            with self.subTest(nombre):
                linea, cabeceras, cuerpo = self.pedir("GET", recurso, f"Range: {rango}\r\n")
                c = dict(cabeceras)
                self.assertEqual(int(linea.split()[1]), estado, linea)
                self.assertEqual(cuerpo, esperado)
                self.assertEqual(int(c["Content-Length"]), len(cuerpo))
                self.assertEqual(c.get("Content-Range"), contenido)
                self.assertEqual(c.get("Accept-Ranges"), None if recurso.endswith(".cgi") else "bytes")
        linea, cabeceras, cuerpo = self.pedir("HEAD", "/diez.txt", "Range: bytes=2-5\r\n")
        self.assertEqual((linea, dict(cabeceras)["Content-Length"], cuerpo), ("HTTP/1.1 200 OK", "10", b""))
        self.assertEqual(self.curl("-r", "2-5", f"http://127.0.0.1:{self.puerto}/diez.txt"), b"2345")
        self.assertEqual(self.curl("-r", "-4", f"http://127.0.0.1:{self.puerto}/diez.txt"), b"6789")

    def test_etiquetas(self):
        linea, cabeceras, _ = self.pedir("GET", "/diez.txt")
        tag = dict(cabeceras)["ETag"]
        self.assertRegex(tag, r'^"[0-9a-f]+-a-[0-9a-f]+"$')
        self.assertEqual(dict(self.pedir("HEAD", "/diez.txt")[1])["ETag"], tag)
        self.assertNotEqual(dict(self.pedir("GET", "/hola.txt")[1])["ETag"], tag)
        antes = "If-Modified-Since: Thu, 02 Jan 2020 03:04:04 GMT"
        casos = [
            ("If-None-Match, the tag", "GET", f"If-None-Match: {tag}", 304),
            ("If-None-Match, weakly", "GET", f"If-None-Match: W/{tag}", 304),
            ("If-None-Match, in a list", "GET", f'If-None-Match: "x", {tag}', 304),
            ("If-None-Match, a list over two lines", "GET", f'If-None-Match: "x"\r\nIf-None-Match: {tag}', 304),
            ("If-None-Match, any", "GET", "If-None-Match: *", 304),
            ("If-None-Match, another", "GET", 'If-None-Match: "x"', 200),
            ("If-None-Match, a tag in a tag", "GET", f'If-None-Match: "x{tag[1:]}', 200),
            ("If-None-Match wins over an old date", "GET", f"If-None-Match: {tag}\r\n{antes}", 304),
            ("If-None-Match wins over a current date", "GET", f'If-None-Match: "x"\r\nIf-Modified-Since: {self.FECHA}',
             200),
            ("HEAD, If-None-Match", "HEAD", f"If-None-Match: {tag}", 304),
            ("If-Match, the tag", "GET", f"If-Match: {tag}", 200),
            ("If-Match, any", "GET", "If-Match: *", 200),
            ("If-Match, another", "GET", 'If-Match: "x"', 412),
            ("If-Match, weak never matches", "GET", f"If-Match: W/{tag}", 412),
            ("If-Match before If-None-Match", "GET", f'If-Match: "x"\r\nIf-None-Match: {tag}', 412),
            ("If-Range, the tag", "GET", f"Range: bytes=1-2\r\nIf-Range: {tag}", 206),
            ("If-Range, weak", "GET", f"Range: bytes=1-2\r\nIf-Range: W/{tag}", 200),
            ("If-Range, another tag", "GET", 'Range: bytes=1-2\r\nIf-Range: "x"', 200),
        ]
        for nombre, metodo, cabecera, estado in casos:
            with self.subTest(nombre):
                linea, cabeceras, cuerpo = self.pedir(metodo, "/diez.txt", cabecera + "\r\n")
                c = dict(cabeceras)
                self.assertEqual(int(linea.split()[1]), estado, linea)
                self.assertEqual(c["ETag"], tag)
                if estado in (304, 412):
                    self.assertEqual(cuerpo, b"")
                    self.assertNotIn("Content-Type", c)
                    self.assertEqual(c.get("Content-Length"), None if estado == 304 else "0")
                else:
                    self.assertEqual(int(c["Content-Length"]), len(cuerpo))
                    self.assertEqual(cuerpo, b"" if metodo == "HEAD" else b"12" if estado == 206 else b"0123456789")
        url = f"http://127.0.0.1:{self.puerto}/diez.txt"
        self.assertEqual(self.curl("-H", f"If-None-Match: {tag}", "-w", "%{http_code}", url), b"304")

    def test_otra_version_otra_etiqueta(self):
        ruta = self.sitio.escribir("www/cambia.txt", "uno")
        os.utime(ruta, (self.MODIFICADO, self.MODIFICADO))
        primera = dict(self.pedir("GET", "/cambia.txt")[1])["ETag"]
        # Same size and the same second: only the file's identity tells them apart.
        os.utime(ruta, ns=(self.MODIFICADO * 10**9 + 5, self.MODIFICADO * 10**9 + 5))
        segunda = dict(self.pedir("GET", "/cambia.txt")[1])["ETag"]
        nueva = ruta + ".nueva"
        with open(nueva, "w") as f:
            f.write("dos")
        os.utime(nueva, ns=(self.MODIFICADO * 10**9 + 5, self.MODIFICADO * 10**9 + 5))
        os.rename(nueva, ruta)
        linea, cabeceras, cuerpo = self.pedir("GET", "/cambia.txt", f"If-None-Match: {segunda}\r\n")
        self.assertEqual((linea, cuerpo), ("HTTP/1.1 200 OK", b"dos"))
        self.assertEqual(len({primera, segunda, dict(cabeceras)["ETag"]}), 3)

    def test_sin_etiqueta_fuera_de_los_archivos(self):
        for recurso in ("/eco.cgi", "/nada.html", "/app4.login"):
            with self.subTest(recurso):
                linea, cabeceras, _ = self.pedir("GET", recurso, 'If-None-Match: *\r\nIf-Match: "x"\r\n')
                self.assertNotIn("ETag", dict(cabeceras))
                self.assertNotIn(int(linea.split()[1]), (304, 412))

    def test_programa_con_path_info_no_es_un_archivo(self):
        sitio = Sitio("server.cgi.estandar = si\n")
        try:
            sitio.escribir("www/cgi-bin/eco.cgi", CGI_ECO, modo=0o755)
            sitio.arrancar()
            for recurso in ("/eco.cgi/mas", "/eco%2ecgi/mas"):
                with self.subTest(recurso):
                    linea, cabeceras, cuerpo = separar(pedir(
                        sitio.puerto, f"GET {recurso} HTTP/1.1\r\nHost: x\r\nRange: bytes=0-0\r\n\r\n".encode()))
                    self.assertEqual((linea, cuerpo), ("HTTP/1.1 200 OK", b"GET|||"))
                    self.assertNotIn("Accept-Ranges", dict(cabeceras))
        finally:
            sitio.limpiar()


class SemanticaArchivoGrande(Semantica):
    """The same, with diez.txt over the size the host sends from the file itself."""
    EXTRA = "server.archivo.grande = 5\n"


class Hermanos(ServidorPorClase):
    """Precompressed siblings: sent for the coding the client takes, with
    the file's type and date, their own length and tag; never for a range.
    Nothing is compressed on the fly here: the threshold is above every file."""
    EXTRA = "server.compresion.minimo = 100000\n"
    JS = b"function hola() { return 'hola'; }\n" * 40
    CODIGOS = {"br": b"BR-BYTES", "zstd": b"ZSTD-BYTES", "gzip": b"GZIP-BYTES"}

    @classmethod
    def preparar(cls, sitio):
        sitio.escribir("mime.tab", ".html\ttext/html\n.txt\ttext/plain\n.js\ttext/javascript\n.gz\tapplication/gzip\n")
        sitio.escribir("www/a.js", cls.JS)
        # Made after the file: their answers still carry the file's date.
        os.utime(os.path.join(sitio.raiz, "a.js"), (Semantica.MODIFICADO, Semantica.MODIFICADO))
        for sufijo, codigo in ((".br", "br"), (".zst", "zstd"), (".gz", "gzip")):
            sitio.escribir("www/a.js" + sufijo, cls.CODIGOS[codigo])
        sitio.escribir("www/solo.js", cls.JS)
        sitio.escribir("www/solo.js.gz", cls.CODIGOS["gzip"])
        # A sibling older than its file is stale: never sent.
        sitio.escribir("www/viejo.js", cls.JS)
        sitio.escribir("www/viejo.js.gz", cls.CODIGOS["gzip"])
        os.utime(os.path.join(sitio.raiz, "viejo.js.gz"), (Semantica.MODIFICADO, Semantica.MODIFICADO))
        sitio.escribir("www/cgi-bin/x.cgi", CGI_ECO, modo=0o755)
        sitio.escribir("www/cgi-bin/x.cgi.gz", cls.CODIGOS["gzip"])

    def pedir(self, metodo, recurso, cabeceras=""):
        return separar(pedir(self.puerto, f"{metodo} {recurso} HTTP/1.1\r\nHost: x\r\n{cabeceras}\r\n".encode()))

    def test_el_hermano_que_el_cliente_toma(self):
        casos = [
            ("/a.js", "", None),
            ("/a.js", "Accept-Encoding: gzip, deflate, br, zstd", "br"),
            ("/a.js", "Accept-Encoding: gzip, zstd", "zstd"),
            ("/a.js", "Accept-Encoding: br;q=0.5, gzip", "gzip"),
            ("/a.js", "Accept-Encoding: gzip;q=0.5\r\nAccept-Encoding: zstd;q=0.6", "zstd"),
            ("/a.js", "Accept-Encoding: *", "br"),
            ("/a.js", "Accept-Encoding: *;q=0", None),
            ("/a.js", "Accept-Encoding: br;q=0.5, identity", None),
            ("/a.js", "Accept-Encoding: deflate", None),
            ("/solo.js", "Accept-Encoding: br, zstd, gzip", "gzip"),
            ("/solo.js", "Accept-Encoding: br", None),
            ("/viejo.js", "Accept-Encoding: gzip", None),
        ]
        for recurso, cabecera, codigo in casos:
            for metodo in ("GET", "HEAD"):
                with self.subTest(recurso=recurso, cabecera=cabecera, metodo=metodo):
                    linea, cabeceras, cuerpo = self.pedir(metodo, recurso, cabecera + "\r\n" if cabecera else "")
                    c = dict(cabeceras)
                    esperado = self.CODIGOS[codigo] if codigo else self.JS
                    self.assertEqual(linea, "HTTP/1.1 200 OK")
                    self.assertEqual(c.get("Content-Encoding"), codigo)
                    self.assertEqual(c["Content-Type"], "text/javascript")
                    self.assertEqual(int(c["Content-Length"]), len(esperado))
                    self.assertEqual(cuerpo, b"" if metodo == "HEAD" else esperado)
                    self.assertEqual(c.get("Vary"), None if recurso == "/viejo.js" else "Accept-Encoding")
                    if recurso == "/a.js":
                        self.assertEqual(c["Last-Modified"], Semantica.FECHA)
        # Each representation its own tag.
        tags = {dict(self.pedir("GET", "/a.js", f"Accept-Encoding: {a}\r\n")[1])["ETag"]
                for a in ("identity", "br", "zstd", "gzip")}
        self.assertEqual(len(tags), 4)
        self.assertNotIn("Vary", dict(self.pedir("GET", "/hola.txt", "Accept-Encoding: br\r\n")[1]))
        r = subprocess.run(["curl", "-sS", "--compressed", "-H", "Accept-Encoding: gzip", "-o", "/dev/null", "-w",
                            "%{size_download}", f"http://127.0.0.1:{self.puerto}/a.js"], capture_output=True, timeout=30)
        self.assertEqual(r.stdout, str(len(self.CODIGOS["gzip"])).encode())

    def test_rangos_y_condiciones(self):
        br = "Accept-Encoding: br\r\n"
        tag_br = dict(self.pedir("GET", "/a.js", br)[1])["ETag"]
        tag = dict(self.pedir("GET", "/a.js")[1])["ETag"]
        # A range is of the file itself.
        linea, cabeceras, cuerpo = self.pedir("GET", "/a.js", br + "Range: bytes=0-7\r\n")
        c = dict(cabeceras)
        self.assertEqual((linea, cuerpo), ("HTTP/1.1 206 Partial Content", self.JS[:8]))
        self.assertNotIn("Content-Encoding", c)
        self.assertEqual(c["ETag"], tag)
        # The tag of the sibling asked again: 304 with its tag and Vary.
        linea, cabeceras, cuerpo = self.pedir("GET", "/a.js", br + f"If-None-Match: {tag_br}\r\n")
        c = dict(cabeceras)
        self.assertEqual((linea, cuerpo), ("HTTP/1.1 304 Not Modified", b""))
        self.assertEqual((c["ETag"], c["Vary"]), (tag_br, "Accept-Encoding"))
        self.assertNotIn("Content-Encoding", c)
        # The identity's tag does not name the sibling.
        linea, cabeceras, _ = self.pedir("GET", "/a.js", br + f"If-None-Match: {tag}\r\n")
        self.assertEqual((linea, dict(cabeceras)["Content-Encoding"]), ("HTTP/1.1 200 OK", "br"))

    def test_nunca_para_un_programa(self):
        linea, cabeceras, cuerpo = self.pedir("GET", "/x.cgi", "Accept-Encoding: gzip\r\n")
        self.assertEqual((linea, cuerpo), ("HTTP/1.1 200 OK", b"GET||0|"))
        self.assertNotIn("Content-Encoding", dict(cabeceras))


class HermanosDesdeArchivo(Hermanos):
    """The same with every file over 8 bytes sent from the file."""
    EXTRA = Hermanos.EXTRA + "server.archivo.grande = 8\n"


class SinCompresion(ServidorPorClase):
    """server.compresion = no: the file itself, always, and no Vary."""
    EXTRA = "server.compresion = no\n"
    preparar = Hermanos.preparar
    pedir = Hermanos.pedir

    def test_siempre_el_archivo(self):
        for a in ("br", "gzip", "*"):
            with self.subTest(a):
                linea, cabeceras, cuerpo = self.pedir("GET", "/a.js", f"Accept-Encoding: {a}\r\n")
                c = dict(cabeceras)
                self.assertEqual((linea, cuerpo), ("HTTP/1.1 200 OK", Hermanos.JS))
                self.assertNotIn("Content-Encoding", c)
                self.assertNotIn("Vary", c)


class SinCuerpo(ServidorPorClase):
    """204 and 304 end after the head, whatever a program or a module wrote
    after it; a program's own Date and Server give way to the server's."""
    EXTRA = "server.cgi.estandar = si\n"
    MODULO = True
    # After the head, the shape of a second answer.
    SEGUNDA = "HTTP/1.1 200 OK\\r\\nContent-Length: 4\\r\\n\\r\\nmalo"

    @classmethod
    def preparar(cls, sitio):
        sitio.escribir("www/cgi-bin/n204.cgi", "#!/bin/sh\nprintf 'Status: 204\\r\\nContent-Type: text/plain\\r\\n"
                       f"Content-Length: 4\\r\\n\\r\\n{cls.SEGUNDA}'\n", modo=0o755)
        sitio.escribir("www/cgi-bin/n304.cgi", "#!/bin/sh\nprintf 'Status: 304\\r\\nETag: \"v1\"\\r\\n"
                       "Content-Type: text/html\\r\\nDate: Mon, 01 Jan 2001 00:00:00 GMT\\r\\nServer: otro/2.0\\r\\n"
                       f"\\r\\n{cls.SEGUNDA}'\n", modo=0o755)

    def test_respuestas_que_terminan_en_la_cabeza(self):
        fin = b"Date: -\r\nConnection: close\r\nServer: tavorin web server 1.0\r\n\r\n"
        casos = [
            ("program, 204", "/n204.cgi", b"HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\n" + fin),
            ("program, 304", "/n304.cgi", b"HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n" + fin),
            ("module, 204", "/prueba?estado=204", b"HTTP/1.1 204 Prueba\r\nContent-Type: text/plain\r\n" + fin),
            ("module, 304", "/prueba?estado=304", b"HTTP/1.1 304 Prueba\r\n" + fin),
        ]
        for nombre, recurso, esperado in casos:
            for metodo in ("GET", "HEAD"):
                with self.subTest(nombre, metodo=metodo):
                    r = pedir(self.puerto, f"{metodo} {recurso} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                    self.assertEqual(sin_fecha(r), esperado)
        self.sitio.registro_con(b'"GET /n304.cgi HTTP/1.1" 304 -\n')


class DesdeArchivo(ServidorPorClase):
    """Mid-sized files: the library's answer, with the body sent from the file."""
    EXTRA = "server.archivo.grande = 4194304\n"
    CIEN = bytes((i * 131 >> 3) & 0xFF for i in range(100 * 1024))
    DOS = bytes((i * 7) & 0xFF for i in range(2 << 20))

    @classmethod
    def preparar(cls, sitio):
        sitio.escribir("www/cien.bin", cls.CIEN)
        sitio.escribir("www/dos.bin", cls.DOS)
        os.utime(os.path.join(sitio.raiz, "cien.bin"), (Semantica.MODIFICADO, Semantica.MODIFICADO))

    def pedir(self, metodo, recurso, cabeceras=""):
        return separar(pedir(self.puerto, f"{metodo} {recurso} HTTP/1.1\r\nHost: x\r\n{cabeceras}\r\n".encode()))

    def test_get_head_rangos_y_304(self):
        casos = [
            ("whole", "GET", "", 200, self.CIEN),
            ("HEAD", "HEAD", "", 200, b""),
            ("a range", "GET", "Range: bytes=1000-1999\r\n", 206, self.CIEN[1000:2000]),
            ("the last bytes", "GET", "Range: bytes=-10\r\n", 206, self.CIEN[-10:]),
            ("past the end", "GET", "Range: bytes=200000-\r\n", 416, b""),
            ("not modified", "GET", f"If-Modified-Since: {Semantica.FECHA}\r\n", 304, b""),
        ]
        for nombre, metodo, cabecera, estado, esperado in casos:
            with self.subTest(nombre):
                linea, cabeceras, cuerpo = self.pedir(metodo, "/cien.bin", cabecera)
                c = dict(cabeceras)
                self.assertEqual(int(linea.split()[1]), estado, linea)
                self.assertEqual(cuerpo, esperado)
                self.assertEqual(c["Accept-Ranges"], "bytes")
                if estado != 304:
                    largo = len(self.CIEN) if metodo == "HEAD" else len(esperado)
                    self.assertEqual(int(c["Content-Length"]), largo)
        registro = self.sitio.registro_con(b'"HEAD /cien.bin').decode().splitlines()
        self.assertRegex(next(l for l in registro if '"HEAD /cien.bin' in l), r'"HEAD /cien\.bin HTTP/1\.1" 200 -$')

    def test_la_traza_es_la_de_la_biblioteca(self):
        self.pedir("GET", "/cien.bin", "X-Marca: desde-archivo\r\n")
        fin = b"util_enviar_respuesta(): fin!\n"
        despues = lambda: self.sitio.leer("traza.log").rsplit(b"[X-Marca]=[desde-archivo]", 1)[-1]
        esperar(lambda: fin in despues(), que="the answer's trace")
        respuesta = despues()
        respuesta = respuesta[:respuesta.index(fin) + len(fin)].decode()
        self.assertRegex(respuesta, r"(?s)\nutil_procesar\(\): GET\n"
                         r"util_cargar_archivo\(\): antes de fopen\(\) res->cabecera=0x[0-9a-f]+\n"
                         r"util_cargar_archivo\(\): tarchivo=\[\./cien\.bin\]\n"
                         r"util_cargar_archivo\(\): util_agregar_clave\(\) Content-Length: 102400 .*"
                         r"util_procesar\(\): fin\n.*"
                         r"util_enviar_respuesta\(\): \[Content-Length: 102400\r\n\]\n.*"
                         r"util_enviar_respuesta\(\): envio cuerpo\nutil_enviar_respuesta\(\): fin!\n$")

    def test_lector_lento_recibe_todo(self):
        # Far more than the socket buffers take at once: the rest follows from the file.
        s = abrir(self.puerto, b"GET /dos.bin HTTP/1.1\r\nHost: x\r\n\r\n", recibir=4096)
        time.sleep(0.3)
        # Served meanwhile: the slow reader holds nothing up.
        self.assertTrue(pedir(self.puerto, b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n").endswith(b"hola\n"))
        datos = leer_todo(s)
        cabeza, _, cuerpo = datos.partition(b"\r\n\r\n")
        self.assertTrue(cabeza.startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertEqual(cuerpo, self.DOS)


if __name__ == "__main__":
    unittest.main()
