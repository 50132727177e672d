"""Compression on the fly, through the real server: the coding the client
prefers, the file's type, date and a tag of its own, the same head for HEAD;
never for a range, a type not listed, a file under the threshold or over
the bound; a changed file compressed anew; CGI answers only when asked."""
import gzip
import os
import subprocess
import unittest

from sitio import ServidorPorClase, pedir, separar


def decodificar(codigo, cuerpo):
    """The body read back with Python's gzip, or the brotli and zstd commands."""
    if codigo == "gzip":
        return gzip.decompress(cuerpo)
    programa = {"br": "brotli", "zstd": "zstd"}[codigo]
    r = subprocess.run([programa, "-d", "-c"], input=cuerpo, capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return r.stdout


def texto(semilla, largo):
    """Markup that compresses as page text does, distinct for each seed."""
    lineas, i, total = [], 0, 0
    while total < largo:
        lineas.append(f"<p class=\"c{(i * 7 + semilla) % 13}\">linea {i} de {semilla}: {'abc' * (i % 5)}</p>\n")
        total += len(lineas[-1])
        i += 1
    return "".join(lineas).encode()[:largo]


# text/plain, 3000 bytes, its own ETag; its query picks a variant.
CGI_TEXTO = """#!/bin/sh
printf 'Content-Type: text/plain\\r\\nETag: "prog"\\r\\n\\r\\n'
i=0
while [ $i -lt 100 ]; do printf 'linea %03d del programa, siempre igual\\n' $i; i=$((i+1)); done
"""
# Text, but of a coding of its own: handed on as it is.
CGI_PROPIO = """#!/bin/sh
printf 'Content-Type: text/plain\\r\\nContent-Encoding: x-propio\\r\\n\\r\\n'
i=0
while [ $i -lt 100 ]; do printf 'linea %03d ya codificada\\n' $i; i=$((i+1)); done
"""
CGI_CORTO = """#!/bin/sh
printf 'Content-Type: text/plain\\r\\n\\r\\ncorto\\n'
"""
CGI_BINARIO = """#!/bin/sh
printf 'Content-Type: application/octet-stream\\r\\n\\r\\n'
i=0
while [ $i -lt 100 ]; do printf 'linea %03d binaria\\n' $i; i=$((i+1)); done
"""


class AlVuelo(ServidorPorClase):
    EXTRA = "server.compresion.cgi = si\n"
    PAGINA = texto(0, 20000)
    MUCHOS = 40

    @classmethod
    def preparar(cls, sitio):
        sitio.escribir("mime.tab", ".html\ttext/html; charset=utf-8\n.txt\ttext/plain\n.js\ttext/javascript\n"
                       ".json\tapplication/json\n.svg\timage/svg+xml\n.png\timage/png\n.gz\tapplication/gzip\n")
        sitio.escribir("www/pagina.html", cls.PAGINA)
        sitio.escribir("www/datos.json", texto(1, 3000))
        sitio.escribir("www/dibujo.svg", texto(2, 3000))
        sitio.escribir("www/foto.png", texto(3, 3000))
        sitio.escribir("www/chico.txt", texto(4, 255))
        sitio.escribir("www/justo.txt", texto(5, 256))
        sitio.escribir("www/enorme.txt", texto(6, (4 << 20) + 1))
        sitio.escribir("www/cambia.txt", texto(7, 5000))
        # A sibling on disk wins over compressing, for the coding it has.
        sitio.escribir("www/a.js", texto(8, 3000))
        sitio.escribir("www/a.js.gz", b"GZIP-BYTES")
        for i in range(cls.MUCHOS):
            sitio.escribir(f"www/m{i}.txt", texto(100 + i, 9000))
        for nombre, programa in (("texto", CGI_TEXTO), ("propio", CGI_PROPIO), ("corto", CGI_CORTO),
                                 ("binario", CGI_BINARIO)):
            sitio.escribir(f"www/cgi-bin/{nombre}.cgi", programa, modo=0o755)

    def pedir(self, metodo, recurso, cabeceras=""):
        linea, cabeceras, cuerpo = separar(
            pedir(self.puerto, f"{metodo} {recurso} HTTP/1.1\r\nHost: x\r\n{cabeceras}\r\n".encode()))
        return linea, dict(cabeceras), cuerpo

    def leer(self, relativo):
        with open(os.path.join(self.sitio.raiz, relativo), "rb") as f:
            return f.read()

    def comprobar(self, recurso, cabecera, codigo, original):
        """GET and HEAD of `recurso` with `cabecera`: `codigo`'s body (None:
        the file itself), decoding to `original`; the head of both the same."""
        linea, c, cuerpo = self.pedir("GET", recurso, cabecera)
        self.assertEqual(linea, "HTTP/1.1 200 OK")
        self.assertEqual(c.get("Content-Encoding"), codigo)
        self.assertEqual(int(c["Content-Length"]), len(cuerpo))
        self.assertEqual(decodificar(codigo, cuerpo) if codigo else cuerpo, original)
        linea_head, c_head, vacio = self.pedir("HEAD", recurso, cabecera)
        self.assertEqual((linea_head, vacio), (linea, b""))
        self.assertEqual({k: v for k, v in c_head.items() if k != "Date"},
                         {k: v for k, v in c.items() if k != "Date"})
        return c

    def test_la_codificacion_que_el_cliente_prefiere(self):
        casos = [
            ("", None),
            ("gzip, deflate, br, zstd", "br"),
            ("gzip, zstd", "zstd"),
            ("gzip", "gzip"),
            ("br;q=0.5, gzip", "gzip"),
            ("gzip;q=0.5\r\nAccept-Encoding: zstd;q=0.6", "zstd"),
            ("*", "br"),
            ("*;q=0", None),
            ("br;q=0.5, identity", None),
            ("deflate", None),
        ]
        identidad = self.pedir("GET", "/pagina.html")[1]
        etiquetas = set()
        for valor, codigo in casos:
            with self.subTest(valor):
                c = self.comprobar("/pagina.html", f"Accept-Encoding: {valor}\r\n" if valor else "", codigo,
                                   self.PAGINA)
                self.assertEqual(c["Vary"], "Accept-Encoding")
                self.assertEqual(c["Content-Type"], "text/html; charset=utf-8")
                self.assertEqual(c["Last-Modified"], identidad["Last-Modified"])
                # The identity's tag with the coding named in it.
                self.assertEqual(c["ETag"], identidad["ETag"][:-1] + f"-{codigo}\"" if codigo else identidad["ETag"])
                etiquetas.add(c["ETag"])
        self.assertEqual(len(etiquetas), 4)
        for recurso in ("/datos.json", "/dibujo.svg", "/justo.txt"):
            with self.subTest(recurso):
                self.comprobar(recurso, "Accept-Encoding: gzip\r\n", "gzip", self.leer(recurso[1:]))
        r = subprocess.run(["curl", "-sS", "--compressed", "-D", "-", f"http://127.0.0.1:{self.puerto}/pagina.html"],
                           capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"\r\nContent-Encoding: ", r.stdout)
        self.assertTrue(r.stdout.endswith(b"\r\n\r\n" + self.PAGINA))

    def test_el_archivo_tal_cual(self):
        # Not a listed type, under the threshold, over the bound: the file,
        # and nothing varies.
        for recurso in ("/foto.png", "/chico.txt", "/enorme.txt"):
            with self.subTest(recurso):
                c = self.comprobar(recurso, "Accept-Encoding: br, zstd, gzip\r\n", None, self.leer(recurso[1:]))
                self.assertNotIn("Vary", c)

    def test_hermano_antes_que_comprimir(self):
        # Among the codings the client likes best, the one with a sibling.
        for valor in ("gzip", "br, gzip", "zstd;q=0.5, br;q=0.8, gzip;q=0.8"):
            with self.subTest(valor):
                linea, c, cuerpo = self.pedir("GET", "/a.js", f"Accept-Encoding: {valor}\r\n")
                self.assertEqual((c["Content-Encoding"], cuerpo, c["Vary"]), ("gzip", b"GZIP-BYTES", "Accept-Encoding"))
        # One it likes better is compressed here.
        for valor, codigo in (("br", "br"), ("br, gzip;q=0.5", "br"), ("zstd;q=0.9, gzip;q=0.8", "zstd")):
            with self.subTest(valor):
                c = self.comprobar("/a.js", f"Accept-Encoding: {valor}\r\n", codigo, self.leer("a.js"))
                self.assertEqual(c["Content-Type"], "text/javascript")

    def test_rango_y_condiciones(self):
        gz = "Accept-Encoding: gzip\r\n"
        identidad = self.pedir("GET", "/pagina.html")[1]["ETag"]
        etiqueta = self.pedir("GET", "/pagina.html", gz)[1]["ETag"]
        # A range is of the file itself, with its tag.
        linea, c, cuerpo = self.pedir("GET", "/pagina.html", gz + "Range: bytes=10-29\r\n")
        self.assertEqual((linea, cuerpo), ("HTTP/1.1 206 Partial Content", self.PAGINA[10:30]))
        self.assertNotIn("Content-Encoding", c)
        self.assertEqual((c["ETag"], c["Vary"]), (identidad, "Accept-Encoding"))
        # The compressed variant's tag: 304, that tag, no body; HEAD alike.
        for metodo in ("GET", "HEAD"):
            linea, c, cuerpo = self.pedir(metodo, "/pagina.html", gz + f"If-None-Match: {etiqueta}\r\n")
            self.assertEqual((linea, cuerpo), ("HTTP/1.1 304 Not Modified", b""))
            self.assertEqual((c["ETag"], c["Vary"]), (etiqueta, "Accept-Encoding"))
        # The identity's tag does not stand for the compressed body.
        linea, c, cuerpo = self.pedir("GET", "/pagina.html", gz + f"If-None-Match: {identidad}\r\n")
        self.assertEqual((linea, c["Content-Encoding"]), ("HTTP/1.1 200 OK", "gzip"))
        self.assertEqual(gzip.decompress(cuerpo), self.PAGINA)

    def test_un_archivo_cambiado_se_comprime_de_nuevo(self):
        ruta = os.path.join(self.sitio.raiz, "cambia.txt")
        for codigo in ("gzip", "br"):
            antes = os.stat(ruta)
            self.comprobar("/cambia.txt", f"Accept-Encoding: {codigo}\r\n", codigo, self.leer("cambia.txt"))
            # Other bytes of the same size, a nanosecond later: only the
            # nanoseconds tell the versions apart.
            nuevo = self.leer("cambia.txt")[::-1]
            with open(ruta, "r+b") as f:
                f.write(nuevo)
            os.utime(ruta, ns=(antes.st_atime_ns, antes.st_mtime_ns + 1))
            self.comprobar("/cambia.txt", f"Accept-Encoding: {codigo}\r\n", codigo, nuevo)

    def test_muchos_archivos(self):
        # Many more compressed bytes than a small cache keeps: each answer
        # is still its own file's, the second round as the first.
        for vuelta in range(2):
            for i in range(self.MUCHOS):
                codigo = ("gzip", "br", "zstd")[(i + vuelta) % 3]
                with self.subTest(vuelta=vuelta, i=i):
                    linea, c, cuerpo = self.pedir("GET", f"/m{i}.txt", f"Accept-Encoding: {codigo}\r\n")
                    self.assertEqual(c.get("Content-Encoding"), codigo)
                    self.assertEqual(decodificar(codigo, cuerpo), texto(100 + i, 9000))

    def test_programas(self):
        identidad = self.pedir("GET", "/texto.cgi")[2]
        self.assertEqual(len(identidad), 3800)
        c = self.comprobar("/texto.cgi", "Accept-Encoding: gzip\r\n", "gzip", identidad)
        self.assertEqual((c["Content-Type"], c["Vary"], c["ETag"]), ("text/plain", "Accept-Encoding", '"prog-gzip"'))
        self.assertEqual(self.pedir("GET", "/texto.cgi")[1]["ETag"], '"prog"')
        linea, c, cuerpo = self.pedir("GET", "/texto.cgi", "Accept-Encoding: zstd, gzip;q=0.1\r\n")
        self.assertEqual(decodificar("zstd", cuerpo), identidad)
        # A coding of its own, a short answer, a type not listed: as they came.
        for recurso in ("/propio.cgi", "/corto.cgi", "/binario.cgi"):
            with self.subTest(recurso):
                linea, c, cuerpo = self.pedir("GET", recurso, "Accept-Encoding: gzip, br\r\n")
                self.assertEqual(c.get("Content-Encoding"), "x-propio" if recurso == "/propio.cgi" else None)
                self.assertEqual(cuerpo, self.pedir("GET", recurso)[2])
                self.assertNotIn("Vary", c)


class AlVueloDesdeArchivo(AlVuelo):
    """The same with files over 1000 bytes lent by the library and a cache
    smaller than the many files' compressed bytes."""
    EXTRA = AlVuelo.EXTRA + "server.archivo.grande = 1000\nserver.compresion.cache = 8000\n"


class AlVueloSinCache(AlVuelo):
    """The same with no cache: each answer compressed anew."""
    EXTRA = AlVuelo.EXTRA + "server.compresion.cache = 0\n"


class ProgramasSinCompresion(ServidorPorClase):
    """Without server.compresion.cgi a program's answer is never compressed."""
    preparar = AlVuelo.preparar
    pedir = AlVuelo.pedir

    def test_el_programa_tal_cual(self):
        linea, c, cuerpo = self.pedir("GET", "/texto.cgi", "Accept-Encoding: gzip, br\r\n")
        self.assertEqual((linea, c.get("Content-Encoding"), len(cuerpo)), ("HTTP/1.1 200 OK", None, 3800))
        self.assertNotIn("Vary", c)
        self.assertEqual(c["ETag"], '"prog"')
        # Files still are.
        self.assertEqual(self.pedir("GET", "/pagina.html", "Accept-Encoding: gzip\r\n")[1]["Content-Encoding"], "gzip")


if __name__ == "__main__":
    unittest.main()
