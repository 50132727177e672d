"""Black-box tests of zodere4-server: the real program on a loopback port,
talked to with raw sockets, http.client and curl."""
import hashlib
import http.client
import os
import re
import resource
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import unittest

from sitio import (CLAVE, DEMO, SERVIDOR, ServidorPorClase, Sitio, abrir, descriptores, leer_todo, pedir, pedir_en_partes,
                   puerto_libre, separar, sin_fecha)

SERVE_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo", "serve.sh")

CGI_ECO = """#!/bin/sh
printf 'Content-Type: text/plain\\r\\n\\r\\n%s %s\\n' "$CONTENT_LENGTH" \
  "$(/usr/bin/head -c "$CONTENT_LENGTH" | /usr/bin/md5sum | /usr/bin/cut -d' ' -f1)"
"""


def sockets_de(pid):
    """How many sockets the process holds open."""
    return sum(destino.startswith("socket:") for destino in descriptores(pid).values())


class ConServidor(ServidorPorClase):
    """One server per test class, with the echo program."""

    @classmethod
    def preparar(cls, sitio):
        sitio.escribir("www/cgi-bin/eco.cgi", CGI_ECO, modo=0o755)


class Arranque(unittest.TestCase):
    """Command line and start-up errors: one clear line and a non-zero exit."""

    def correr(self, *args):
        return subprocess.run([SERVIDOR, *args], capture_output=True, text=True, timeout=20,
                              stdin=subprocess.DEVNULL)

    def test_ayuda_version_y_argumento_desconocido(self):
        r = self.correr("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("usage: zodere4-server [-c CONFIG]", r.stdout)
        r = self.correr("--version")
        self.assertEqual((r.returncode, r.stdout), (0, "zodere4-server 1.0.0\n"))
        r = self.correr("--nada")
        self.assertEqual(r.returncode, 2)
        self.assertIn("unknown argument '--nada'", r.stderr)

    def test_errores_de_arranque(self):
        ocupado = socket.socket()
        ocupado.bind(("127.0.0.1", 0))
        ocupado.listen(1)
        casos = [
            ("no settings file", None, "cannot read settings file"),
            ("missing required setting", ("server.pagina = ./index.html\n", ""),
             "missing required setting server.pagina in "),
            ("document root missing", ("server.raiz = www\n", "server.raiz = no-existe\n"), "document root "),
            ("port in use", ("server.puerto = ", f"server.puerto = {ocupado.getsockname()[1]}\n#"),
             "Address already in use"),
            ("bad number", ("server.tiempo.espera = 2\n", "server.tiempo.espera = dos\n"),
             "setting server.tiempo.espera must be a whole number"),
            ("module without entry points", ("server.modulo.app4", "server.modulo.malo = libc.so.6 /x\n#"),
             "module malo: "),
        ]
        for nombre, cambio, esperado in casos:
            with self.subTest(nombre):
                sitio = Sitio()
                try:
                    texto = sitio.ajustes(puerto_libre())
                    if cambio is not None:
                        texto = texto.replace(cambio[0], cambio[1], 1)
                        sitio.escribir("sitio.conf", texto)
                    r = self.correr("-c", os.path.join(sitio.dir, "sitio"))
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn(esperado, r.stderr)
                    self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
                    if nombre == "no settings file":
                        self.assertIn("sitio.conf: No such file or directory", r.stderr)
                finally:
                    sitio.limpiar()
        ocupado.close()

    def test_configuracion_con_terminacion_conf(self):
        sitio = Sitio()
        try:
            sitio.escribir("sitio.conf", sitio.ajustes(puerto_libre()))
            sitio.arrancar()
            os.rename(os.path.join(sitio.dir, "sitio.conf"), os.path.join(sitio.dir, "otro.conf"))
            self.assertEqual(sitio.parar(), 0)
            # The same settings named with their ending.
            sitio.proceso = subprocess.Popen([SERVIDOR, "-c", os.path.join(sitio.dir, "otro.conf")],
                                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            sitio.salida = open(os.devnull)
            self.assertTrue(sitio.esperar_puerto())
            self.assertTrue(pedir(sitio.puerto, b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n").endswith(b"\r\n\r\nhola\n"))
            self.assertEqual(sitio.parar(), 0)
        finally:
            sitio.limpiar()

    def test_serve_sh_en_su_primer_arranque(self):
        # A build tree of its own: the built programs, a copy of the demo site
        # on free ports, and no accounts file or certificate yet.
        arbol = tempfile.mkdtemp(prefix="zodere4-arbol-")
        try:
            os.symlink(os.path.dirname(SERVIDOR), os.path.join(arbol, "server"))
            os.symlink(os.path.dirname(CLAVE), os.path.join(arbol, "tools"))
            sitio = os.path.join(arbol, "demo")
            shutil.copytree(DEMO, sitio, symlinks=True,
                            ignore=shutil.ignore_patterns("CMakeFiles", "cuentas", "*.log", "*.pem"))
            puerto, puerto_tls = puerto_libre(), puerto_libre()
            with open(os.path.join(sitio, "zodere4.conf"), "a") as f:
                f.write(f"server.puerto = {puerto}\nserver.tls.puerto = {puerto_tls}\n")
            certificado = os.path.join(sitio, "certificado.pem")

            def servir(revisar):
                """Runs serve.sh, passes what it printed to revisar, stops it."""
                proceso = subprocess.Popen([SERVE_SH, arbol], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                           stdin=subprocess.DEVNULL, text=True)
                try:
                    salida = ""
                    while "Serving" not in salida:
                        linea = proceso.stdout.readline()
                        self.assertTrue(linea, salida)
                        salida += linea
                    self.assertIn(f"Serving the demo site at http://127.0.0.1:{puerto} and "
                                  f"https://127.0.0.1:{puerto_tls} ", salida)
                    # Both ports listen, so SIGTERM finds the server's handler.
                    limite = time.monotonic() + 10
                    while True:
                        try:
                            socket.create_connection(("127.0.0.1", puerto_tls)).close()
                            break
                        except ConnectionRefusedError:
                            self.assertLess(time.monotonic(), limite)
                            time.sleep(0.05)
                    revisar(salida)
                finally:
                    proceso.send_signal(signal.SIGTERM)
                    rc = proceso.wait(15)
                    proceso.stdout.close()
                self.assertEqual(rc, 0)  # serve.sh became the server, which stopped cleanly

            def primera(salida):
                clave = re.search(r"clave: (\S+)", salida).group(1)
                for archivo in ("cuentas", "certificado.pem", "clave.pem"):
                    self.assertEqual(os.stat(os.path.join(sitio, archivo)).st_mode & 0o777, 0o600, archivo)
                with open(certificado) as f:
                    huella = hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest().upper()
                self.assertIn("SHA-256 fingerprint: " + ":".join(re.findall("..", huella)), salida)
                # The demo's own settings, login module included, with the printed account.
                cuerpo = f"login=demo&clave={clave}".encode()
                # The demo keeps connections: this one asks to be closed.
                r = pedir(puerto, b"POST /app4.login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                          b"Content-Length: %d\r\n\r\n%s" % (len(cuerpo), cuerpo))
                self.assertRegex(separar(r)[2], rb'^\{"ret":0,"sid":0,')
                # HTTPS with the certificate as the only trusted one: it names 127.0.0.1.
                hecho = subprocess.run(["curl", "-sS", "--cacert", certificado, "-o", "/dev/null",
                                        "-w", "%{http_code}", f"https://127.0.0.1:{puerto_tls}/"],
                                       capture_output=True, text=True, timeout=30)
                self.assertEqual(hecho.stdout, "200", hecho.stderr)

            servir(primera)
            with open(certificado) as f:
                antes = f.read()

            def segunda(salida):
                # Made once: the same certificate, and no first-run lines.
                self.assertNotIn("First run", salida)
                with open(certificado) as f:
                    self.assertEqual(f.read(), antes)

            servir(segunda)
        finally:
            shutil.rmtree(arbol, ignore_errors=True)


class Bytes(ConServidor):
    """Byte-exact answers read from a raw socket."""
    EXTRA = "server.max.cuerpo = 100000\nserver.max.cabecera = 4096\n"

    def test_archivo_estatico(self):
        linea, cabeceras, cuerpo = separar(self.get("/hola.txt"))
        self.assertEqual(linea, "HTTP/1.1 200 OK")
        self.assertEqual([n for n, _ in cabeceras],
                         ["Accept-Ranges", "ETag", "Content-Type", "Last-Modified", "Content-Length", "Date",
                          "Connection", "Server"])
        self.assertEqual(dict(cabeceras)["Content-Type"], "text/plain")
        self.assertEqual(dict(cabeceras)["Connection"], "close")
        self.assertEqual(cuerpo, b"hola\n")

    def test_respuestas_de_la_biblioteca(self):
        linea, _, cuerpo = separar(self.get("/nada.html"))
        self.assertEqual((linea, cuerpo), ("HTTP/1.1 404 Archivo no encontrado", b"<p>no esta</p>\n"))
        linea, cabeceras, cuerpo = separar(pedir(self.puerto, b"GET /a%00b HTTP/1.1\r\nHost: x\r\n\r\n"))
        self.assertEqual((linea, cuerpo), ("HTTP/1.1 400 Peticion Erronea", b""))
        self.assertEqual([n for n, _ in cabeceras], ["Date", "Connection", "Server"])

    def test_respuestas_del_servidor(self):
        largo = "GET /" + "a" * 1022 + " HTTP/1.1\r\nHost: x\r\n\r\n"

        def cortado(final):
            # 1023 characters; with "." or the CGI folder in front, the path
            # the library keeps is cut to name saludo.cgi.
            return ("GET /" + "/" * (1022 - len(final)) + final + " HTTP/1.1\r\nHost: x\r\n\r\n").encode()

        casos = [
            ("target whose path is kept whole is served", largo.replace("a", "", 2).encode(),
             "HTTP/1.1 404 Archivo no encontrado"),
            ("file target whose path would be cut", cortado("cgi-bin/saludo.cgiX"), "HTTP/1.1 414 URI Too Long"),
            ("CGI target whose path would be cut", cortado("saludo.cgixxxxx.cgi"), "HTTP/1.1 414 URI Too Long"),
            ("target of 1024 characters", largo.replace("/", "/a", 1).encode(), "HTTP/1.1 414 URI Too Long"),
            ("target too long, head unfinished", b"GET /" + b"b" * 2000, "HTTP/1.1 414 URI Too Long"),
            ("head over the limit", b"GET / HTTP/1.1\r\n" + b"X-A: b\r\n" * 600 + b"\r\n",
             "HTTP/1.1 431 Request Header Fields Too Large"),
            ("head over the limit, unfinished", b"GET / HTTP/1.1\r\n" + b"X-A: b\r\n" * 600,
             "HTTP/1.1 431 Request Header Fields Too Large"),
            ("header value the parser would cut", b"GET / HTTP/1.1\r\nX: " + b"v" * 1024 + b"\r\n\r\n",
             "HTTP/1.1 431 Request Header Fields Too Large"),
            ("body over the limit", b"POST /eco.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 100001\r\n\r\n",
             "HTTP/1.1 413 Content Too Large"),
            ("body in a coding other than chunked",
             b"POST /eco.cgi HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
             "HTTP/1.1 411 Length Required"),
            ("header without colon", b"GET / HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 Bad Request"),
            ("blank before colon", b"GET / HTTP/1.1\r\nHost : x\r\n\r\n", "HTTP/1.1 400 Bad Request"),
            ("zero byte in the head", b"GET /hola.txt\0 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"),
            ("length not a number", b"POST /eco.cgi HTTP/1.1\r\nContent-Length: 3x\r\n\r\nabc",
             "HTTP/1.1 400 Bad Request"),
            ("two different lengths",
             b"POST /eco.cgi HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
             "HTTP/1.1 400 Bad Request"),
            ("no version", b"GET /hola.txt\r\n\r\n", "HTTP/1.1 400 Bad Request"),
            ("method longer than the parser keeps", b"A" * 40 + b" / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"),
            ("other HTTP version", b"GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"),
        ]
        for nombre, datos, esperado in casos:
            with self.subTest(nombre):
                linea, cabeceras, cuerpo = separar(pedir(self.puerto, datos))
                self.assertEqual(linea, esperado)
                if not esperado.endswith("Archivo no encontrado"):
                    c = dict(cabeceras)
                    self.assertEqual(int(c["Content-Length"]), len(cuerpo))
                    self.assertEqual(c["Connection"], "close")
                    self.assertIn(esperado[9:].encode(), cuerpo)

    def test_head_a_las_respuestas_del_servidor(self):
        """The head the GET gets, Content-Length included, and nothing after it."""
        casos = [
            ("400", "{} /hola.txt HTTP/1.1\r\n\r\n"),
            ("413", "{} /hola.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 100001\r\n\r\n"),
            ("414", "{} /" + "a" * 1100 + " HTTP/1.1\r\nHost: x\r\n\r\n"),
            ("414, head unfinished", "{} /" + "b" * 2000),
            ("414, path the library would cut", "{} /" + "/" * 1003 + "cgi-bin/saludo.cgiX HTTP/1.1\r\nHost: x\r\n\r\n"),
            ("431", "{} / HTTP/1.1\r\n" + "X-A: b\r\n" * 600 + "\r\n"),
        ]
        for nombre, plantilla in casos:
            with self.subTest(nombre):
                get = pedir(self.puerto, plantilla.format("GET").encode())
                cabeza = get[:get.index(b"\r\n\r\n") + 4]
                self.assertGreater(len(get), len(cabeza))
                self.assertEqual(sin_fecha(pedir(self.puerto, plantilla.format("HEAD").encode())), sin_fecha(cabeza))
        self.sitio.registro_con(b'"HEAD /hola.txt HTTP/1.1" 413 -\n')

    def test_misma_respuesta_entero_o_en_dos_partes(self):
        largo = b"GET /" + b"a" * 1029
        vacias = b"\r\n" * 2100
        casos = [
            # Too long as soon as the 1024th character arrives, whatever follows.
            ("target too long, then a zero byte", largo + b"\0 HTTP/1.1\r\nHost: x\r\n\r\n", 1029,
             "HTTP/1.1 414 URI Too Long"),
            # The CR is the line's end, not a character of the target.
            ("1023-character target and no version, cut after the CR", b"GET /" + b"a" * 1022 + b"\r\n\r\n",
             1028, "HTTP/1.1 400 Bad Request"),
            # The empty lines alone pass the head limit before the target is read.
            ("empty lines over the limit, then a long target", vacias + largo + b" HTTP/1.1\r\n\r\n", len(vacias),
             "HTTP/1.1 431 Request Header Fields Too Large"),
        ]
        for nombre, datos, corte, esperado in casos:
            for envio in (datos,), (datos[:corte], datos[corte:]):
                with self.subTest(nombre, partes=len(envio)):
                    linea, _, _ = separar(pedir_en_partes(self.puerto, envio, pausa=0.2))
                    self.assertEqual(linea, esperado)

    def test_408_sin_datos_o_con_datos_lentos(self):
        for nombre, datos in [("nothing", b""), ("half a head", b"GET /hola.txt HT"),
                              ("half a body", b"POST /eco.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc")]:
            with self.subTest(nombre):
                linea, _, _ = separar(pedir(self.puerto, datos, espera=10))
                self.assertEqual(linea, "HTTP/1.1 408 Request Timeout")

    def test_413_antes_del_cuerpo_aunque_pida_continuar(self):
        r = pedir(self.puerto, b"POST /eco.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\nExpect: 100-continue\r\n\r\n")
        self.assertTrue(r.startswith(b"HTTP/1.1 413 Content Too Large\r\n"), r[:60])

    def test_cuerpo_binario_entero_al_cgi(self):
        cuerpo = bytes(range(256)) * 40 + b"\0\0fin"
        r = pedir(self.puerto, b"POST /eco.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(cuerpo) + cuerpo)
        linea, _, salida = separar(r)
        self.assertEqual(linea, "HTTP/1.1 200 OK")
        self.assertEqual(salida.decode().split(), [str(len(cuerpo)), hashlib.md5(cuerpo).hexdigest()])

    def test_pedido_en_trozos_y_con_lf_solos(self):
        cuerpo = b"asunto=trozos&texto=uno+dos"
        trozos = [b"POST /men", b"saje.cgi HTTP/1.1\nHost: x\nContent-Le", b"ngth: %d\n" % len(cuerpo), b"\n",
                  cuerpo[:7], cuerpo[7:]]
        linea, _, salida = separar(pedir_en_partes(self.puerto, trozos))
        self.assertEqual(linea, "HTTP/1.1 200 OK")
        self.assertIn(b'<span id="asunto">trozos</span>', salida)
        self.assertIn(b'<span id="texto">uno dos</span>', salida)

    def test_cliente_que_cierra_su_lado_tras_pedir(self):
        r = pedir(self.puerto, b"GET /hola.txt HTTP/1.0\r\n\r\n", cerrar_escritura=True)
        self.assertTrue(r.startswith(b"HTTP/1.1 200 OK\r\n") and r.endswith(b"\r\n\r\nhola\n"), r)
        # Cut short by the end of input: nothing is served.
        self.assertEqual(pedir(self.puerto, b"POST /eco.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nabc",
                               cerrar_escritura=True), b"")

    def test_nada_se_sirve_de_un_pedido_cortado(self):
        pedido = b"POST /eco.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhola\0"
        for corte in range(1, len(pedido)):
            with self.subTest(corte=corte):
                self.assertEqual(pedir(self.puerto, pedido[:corte], cerrar_escritura=True), b"")
        r = separar(pedir(self.puerto, pedido, cerrar_escritura=True))
        self.assertEqual(r[2].split()[0], b"5")

    def test_registro_de_accesos(self):
        self.get("/hola.txt?x=%22")
        pedir(self.puerto, b'GET /"raro" HTTP/1.1\r\nHost: x\r\n\r\n')
        lineas = self.sitio.registro_con(b"raro").decode().splitlines()
        fecha = r"\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0000\]"
        self.assertRegex(lineas[-2], r'^127\.0\.0\.1 - - ' + fecha + r' "GET /hola\.txt\?x=%22 HTTP/1\.1" 200 5$')
        self.assertRegex(lineas[-1], r'^127\.0\.0\.1 - - ' + fecha + r' "GET /\\"raro\\" HTTP/1\.1" 404 15$')

    def test_cgi_hereda_solo_sus_descriptores(self):
        _, _, cuerpo = separar(self.get("/fds.cgi"))
        fds = dict(l.split(" ", 1) for l in cuerpo.decode().splitlines())
        # The server ignores SIGPIPE; its CGI programs must not inherit that.
        self.assertFalse(int(fds.pop("SigIgn"), 16) & (1 << (signal.SIGPIPE - 1)), cuerpo)
        self.assertEqual(fds.get("0"), "/dev/null")
        self.assertTrue(fds.get("1", "").startswith("pipe:"), fds)
        del fds["2"]  # the server's own standard error, on purpose
        for fd, destino in fds.items():
            with self.subTest(fd=fd, destino=destino):
                # Nothing of the host's own: sockets, logs, epoll, memfd, the signal pipe.
                self.assertFalse(destino.startswith(("socket:", "anon_inode:", "/memfd:")))
                self.assertNotIn(self.sitio.dir + "/", destino.replace(self.sitio.dir + "/www/", ""))
                if destino.startswith("pipe:"):
                    self.assertEqual(destino, fds["1"])


class Clientes(ConServidor):
    """Real clients: curl and Python's http.client."""
    CUENTAS = "ana"

    def curl(self, *args):
        return subprocess.run(["curl", "-sS", "--max-time", "30", *args], capture_output=True, timeout=60)

    def url(self, recurso):
        return f"http://127.0.0.1:{self.puerto}{recurso}"

    def test_curl_formulario_get(self):
        r = self.curl(self.url("/saludo.cgi?nombre=Ana%20Mar%C3%ADa&color=%3Cverde%3E"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Hola, Ana María!".encode(), r.stdout)
        self.assertIn(b"Color preferido: &lt;verde&gt;", r.stdout)

    def test_curl_post_de_un_mib_con_100_continue(self):
        archivo = self.sitio.escribir("grande.txt", b"asunto=grande&texto=" + b"z" * (1 << 20))
        r = self.curl("-v", "--data-binary", "@" + archivo, self.url("/mensaje.cgi"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"Expect: 100-continue", r.stderr)
        self.assertIn(b"< HTTP/1.1 100 Continue", r.stderr)
        self.assertIn(b'<span id="largo">1048576</span>', r.stdout)

    def test_curl_descarga(self):
        datos = os.urandom(3 << 20)
        self.sitio.escribir("www/datos.bin", datos)
        destino = os.path.join(self.sitio.dir, "bajado.bin")
        r = self.curl("-o", destino, "-w", "%{http_code} %{content_type}", self.url("/datos.bin"))
        self.assertEqual(r.stdout, b"200 application/octet-stream")
        with open(destino, "rb") as f:
            self.assertEqual(f.read(), datos)

    @unittest.skipUnless(shutil.which("ab"), "ab (apache2-utils) is not installed")
    def test_ab_muchas_solicitudes_concurrentes(self):
        r = subprocess.run(["ab", "-q", "-n", "400", "-c", "25", "-s", "10", self.url("/index.html")],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"Complete requests:\s+400\n")
        self.assertRegex(r.stdout, r"Failed requests:\s+0\n")
        self.assertNotIn("Non-2xx", r.stdout)

    def test_http_client_y_modulo_de_ingreso(self):
        def pedir_hc(metodo, recurso, cuerpo=None):
            c = http.client.HTTPConnection("127.0.0.1", self.puerto, timeout=10)
            c.request(metodo, recurso, body=cuerpo,
                      headers={"Content-Type": "application/x-www-form-urlencoded"} if cuerpo else {})
            r = c.getresponse()
            res = (r.status, r.getheader("Content-Type"), r.read())
            c.close()
            return res

        self.assertEqual(pedir_hc("GET", "/")[0], 200)
        self.assertEqual(pedir_hc("POST", "/app4.login", "login=ana&clave=mala"),
                         (200, "application/json", b'{"ret":1,"errorm":"Usuario o clave erronea!"}\0'))
        estado, _, cuerpo = pedir_hc("POST", "/app4.login", f"login=ana&clave={self.sitio.clave}")
        self.assertRegex(cuerpo, rb'^\{"ret":0,"sid":0,"llogin":\d+\}\0$')
        self.assertEqual(pedir_hc("POST", "/app4.logoff", "sid=0")[2], b'{"ret":0}\0')
        # The module owns the path before '?'; the rest goes to processing.
        self.assertEqual(pedir_hc("GET", "/app4.login?x=1")[2], b"\0")
        self.assertEqual(pedir_hc("GET", "/app4.loginx")[0], 404)


class Concurrencia(ConServidor):
    """Many connections at once, clients that go away, the connection limit."""
    EXTRA = "server.max.conexiones = 40\n"

    def test_conexiones_lentas_no_detienen_a_otro(self):
        lentas = [socket.create_connection(("127.0.0.1", self.puerto), timeout=10) for _ in range(30)]
        for s in lentas:
            s.sendall(b"GET /hola.txt HTTP/1.1\r\nHo")
        self.assertTrue(self.get("/hola.txt").endswith(b"\r\n\r\nhola\n"))
        for s in lentas:
            s.sendall(b"st: x\r\n\r\n")
        for s in lentas:
            r = b""
            while d := s.recv(4096):
                r += d
            s.close()
            self.assertTrue(r.startswith(b"HTTP/1.1 200 OK\r\n") and r.endswith(b"hola\n"))

    def test_cliente_que_no_lee_no_detiene_a_otro(self):
        # More than the socket buffers on both sides hold.
        self.sitio.escribir("www/enorme.bin", b"e" * (24 << 20))
        quieto = socket.create_connection(("127.0.0.1", self.puerto), timeout=10)
        quieto.sendall(b"GET /enorme.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        time.sleep(0.2)
        # Served while the first answer sits unread in the server.
        self.assertTrue(pedir(self.puerto, b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n", espera=3).endswith(b"hola\n"))
        recibido = 0
        while d := quieto.recv(1 << 20):
            recibido += len(d)
        quieto.close()
        self.assertGreater(recibido, 24 << 20)

    def test_respuesta_de_un_cgi_mas_largo_que_el_plazo_sale_entera(self):
        # The program outlasts server.tiempo.espera (2 s); its answer, more
        # than the socket buffers hold, is read a moment after it is ready.
        self.sitio.escribir("www/cgi-bin/tardio.cgi", "#!/bin/sh\n/bin/sleep 2.2\n"
                            "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n/usr/bin/head -c 8388608 /dev/zero\n",
                            modo=0o755)
        s = abrir(self.puerto, b"GET /tardio.cgi HTTP/1.1\r\nHost: x\r\n\r\n", recibir=4096, espera=10)
        time.sleep(3)
        r = leer_todo(s)
        self.assertTrue(r.startswith(b"HTTP/1.1 200 OK\r\n"), r[:60])
        self.assertEqual(len(separar(r)[2]), 8 << 20)

    def test_cliente_que_se_va_a_mitad_de_respuesta(self):
        self.sitio.escribir("www/grande.bin", b"g" * (8 << 20))
        for cierre in ("close", "reset"):
            with self.subTest(cierre):
                s = socket.create_connection(("127.0.0.1", self.puerto), timeout=10)
                s.sendall(b"GET /grande.bin HTTP/1.1\r\nHost: x\r\n\r\n")
                s.recv(1000)
                if cierre == "reset":
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
                self.assertTrue(self.get("/hola.txt").endswith(b"hola\n"))
        self.assertIsNone(self.sitio.proceso.poll())

    def test_vuelve_a_aceptar_tras_quedarse_sin_descriptores(self):
        # Its own server, so no open connection can end the shortage by closing.
        sitio = Sitio().arrancar()
        try:
            pid = sitio.proceso.pid
            # Answered, so the start-up probe was accepted too; then both close.
            self.assertTrue(pedir(sitio.puerto, b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n").endswith(b"hola\n"))
            limite = time.monotonic() + 5
            while sockets_de(pid) > 1 and time.monotonic() < limite:
                time.sleep(0.02)
            ocupados = set(descriptores(pid))
            libre = min(set(range(len(ocupados) + 1)) - ocupados)
            antes = resource.prlimit(pid, resource.RLIMIT_NOFILE)
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (libre, antes[1]))
            s = socket.create_connection(("127.0.0.1", sitio.puerto), timeout=5)
            s.sendall(b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            time.sleep(0.5)  # accept fails: not a descriptor left
            resource.prlimit(pid, resource.RLIMIT_NOFILE, antes)
            r = b""
            while d := s.recv(4096):
                r += d
            s.close()
            self.assertTrue(r.endswith(b"\r\n\r\nhola\n"), r)
        finally:
            sitio.limpiar()

    def test_mas_conexiones_que_el_limite_esperan(self):
        ocupadas = [socket.create_connection(("127.0.0.1", self.puerto), timeout=10) for _ in range(40)]
        time.sleep(0.5)  # all 40 accepted
        otra = socket.create_connection(("127.0.0.1", self.puerto), timeout=10)
        otra.sendall(b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        # Still in the backlog: no answer while the limit is taken.
        self.assertEqual(select.select([otra], [], [], 0.5)[0], [])
        for s in ocupadas:
            s.close()
        r = b""
        while d := otra.recv(4096):
            r += d
        otra.close()
        self.assertTrue(r.endswith(b"\r\n\r\nhola\n"))


class Modulos(ConServidor):
    """Dispatch to an application module, and its buffer handed back."""
    MODULO = True

    def test_despacho_por_recurso(self):
        casos = [("/prueba", b"prueba 1 GET /prueba largo=0\n"),
                 ("/prueba?a=1", b"prueba 2 GET /prueba?a=1 largo=0\n"),
                 ("/otra/prueba", b"prueba 3 GET /otra/prueba largo=0\n")]
        for recurso, esperado in casos:
            with self.subTest(recurso):
                self.assertEqual(separar(self.get(recurso))[2], esperado)
        r = pedir(self.puerto, b"POST /prueba HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc")
        self.assertEqual(separar(r)[2], b"prueba 4 POST /prueba largo=3\n")
        self.assertEqual(separar(self.get("/pruebax"))[0], "HTTP/1.1 404 Archivo no encontrado")

    def test_la_ultima_linea_de_un_ajuste_del_modulo_gana(self):
        sitio = Sitio(modulo_prueba=True)
        try:
            # A second prueba.marca line after the first: app_fin must write there.
            sitio.extra = f"prueba.marca = {sitio.dir}/marca-ultima\n"
            sitio.arrancar()
            self.assertEqual(sitio.parar(), 0)
            self.assertEqual((sitio.leer("marca-fin"), sitio.leer("marca-ultima")[:5]), (b"", b"fin 0"))
        finally:
            sitio.limpiar()


class Senales(unittest.TestCase):
    """SIGTERM and SIGINT end the server cleanly, after the request in hand."""

    def setUp(self):
        self.sitio = Sitio(modulo_prueba=True)
        self.sitio.arrancar()

    def tearDown(self):
        self.sitio.limpiar()

    def comprobar_fin_limpio(self, rc, solicitudes):
        self.assertEqual(rc, 0, self.sitio.errores())
        self.assertIn("module app4 ended (app_fin)", self.sitio.errores())
        self.assertIn("module prueba ended (app_fin)", self.sitio.errores())
        self.assertEqual(self.sitio.leer("marca-fin").split()[:2], [b"fin", str(solicitudes).encode()])

    def test_en_reposo(self):
        pedir(self.sitio.puerto, b"GET /prueba HTTP/1.1\r\nHost: x\r\n\r\n")
        self.comprobar_fin_limpio(self.sitio.parar(signal.SIGTERM), 1)

    def test_sigint_en_reposo(self):
        self.comprobar_fin_limpio(self.sitio.parar(signal.SIGINT), 0)

    def test_durante_un_cgi(self):
        s = socket.create_connection(("127.0.0.1", self.sitio.puerto), timeout=20)
        s.sendall(b"GET /lento.cgi HTTP/1.1\r\nHost: x\r\n\r\n")
        self.sitio.esperar_archivo("lento-empezo")
        self.sitio.proceso.send_signal(signal.SIGTERM)
        r = b""
        while d := s.recv(4096):
            r += d
        s.close()
        self.assertTrue(r.startswith(b"HTTP/1.1 200 OK\r\n"), r[:80])
        self.assertTrue(r.endswith(b"lento listo\n"), r[-80:])
        self.comprobar_fin_limpio(self.sitio.parar(), 0)


if __name__ == "__main__":
    unittest.main()
