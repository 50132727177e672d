"""Black-box tests of HTTPS on zodere4-server: a test CA and server
certificates made here with openssl, and real clients (curl, openssl
s_client, Python's ssl) against the real server."""
import hashlib
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from sitio import Sitio, esperar, pedir, puerto_libre, separar

# Prints the variables HTTPS changes, in the standard mode.
CGI_ENTORNO = """#!/bin/sh
printf 'Content-Type: text/plain\\r\\n\\r\\n%s|%s|%s\\n' "$HTTPS" "$REQUEST_SCHEME" "$SERVER_PORT"
"""

# A large answer made by a program, every byte value in it.
CGI_GRANDE = """#!/usr/bin/env python3
import sys
sys.stdout.buffer.write(b"Content-Type: application/octet-stream\\r\\n\\r\\n" + bytes(range(256)) * 4096)
"""


def openssl(*args, entrada=None):
    return subprocess.run(["openssl", *args], input=entrada, capture_output=True, check=True)


class Autoridad:
    """A throw-away CA and the certificates it signs for 127.0.0.1."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="zodere4-ca-")
        self.ca = self.ruta("ca.pem")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", self.ruta("ca.key"), "-out", self.ca, "-days", "2", "-subj", "/CN=zodere4 test CA")
        with open(self.ruta("ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")

    def ruta(self, nombre):
        return os.path.join(self.dir, nombre)

    def emitir(self, nombre, serie):
        """A key and a certificate with serial `serie`: (cert, key) paths."""
        clave, cert, pedido = self.ruta(nombre + ".key"), self.ruta(nombre + ".pem"), self.ruta(nombre + ".csr")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", clave,
                "-out", pedido, "-subj", "/CN=127.0.0.1")
        openssl("x509", "-req", "-in", pedido, "-CA", self.ca, "-CAkey", self.ruta("ca.key"),
                "-set_serial", str(serie), "-days", "2", "-extfile", self.ruta("ext"), "-out", cert)
        os.chmod(clave, 0o600)
        return cert, clave

    def limpiar(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class SitioTls(Sitio):
    """A Sitio that also serves HTTPS on a second free port."""

    def __init__(self, cert, clave, extra="", **kw):
        super().__init__(extra=extra, **kw)
        self.cert, self.clave_tls = cert, clave

    def ajustes(self, puerto):
        self.puerto_tls = puerto_libre()
        return super().ajustes(puerto) + (f"server.tls.puerto = {self.puerto_tls}\n"
                                          f"server.tls.certificado = {self.cert}\n"
                                          f"server.tls.clave = {self.clave_tls}\n")


class ConTls(unittest.TestCase):
    extra = ""

    @classmethod
    def setUpClass(cls):
        cls.ca = Autoridad()
        cls.cert, cls.clave = cls.ca.emitir("servidor", 1001)

    @classmethod
    def tearDownClass(cls):
        cls.ca.limpiar()

    def setUp(self):
        self.sitio = SitioTls(self.cert, self.clave, extra=self.extra)
        self.addCleanup(self.sitio.limpiar)
        self.preparar(self.sitio)
        self.sitio.arrancar()

    def preparar(self, sitio):
        pass

    def url(self, recurso="/"):
        return f"https://127.0.0.1:{self.sitio.puerto_tls}{recurso}"

    def curl(self, *args):
        # HTTP/1.1 over TLS: HTTP/2 has tests of its own.
        hecho = subprocess.run(["curl", "-sS", "--http1.1", "--cacert", self.ca.ca, *args], capture_output=True,
                               timeout=30)
        self.assertEqual(hecho.returncode, 0, hecho.stderr)
        return hecho.stdout

    def contexto(self):
        ctx = ssl.create_default_context(cafile=self.ca.ca)
        return ctx

    def conectar(self, ctx=None):
        s = socket.create_connection(("127.0.0.1", self.sitio.puerto_tls), timeout=10)
        return (ctx or self.contexto()).wrap_socket(s, server_hostname="127.0.0.1")

    def pedir_tls(self, datos, ctx=None):
        with self.conectar(ctx) as s:
            s.sendall(datos)
            trozos = []
            while (t := s.recv(65536)):
                trozos.append(t)
            return b"".join(trozos)

    def s_client(self, *args):
        return subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{self.sitio.puerto_tls}",
                               "-CAfile", self.ca.ca, *args], input=b"", capture_output=True, timeout=30)


class Servicio(ConTls):
    """The same site over TLS 1.2 and 1.3, to curl and Python, byte-exact."""

    extra = "server.cgi.estandar = si\n"

    def preparar(self, sitio):
        self.grande = os.urandom(3 * 1024 * 1024 + 17)
        sitio.escribir("www/grande.bin", self.grande)
        sitio.escribir("www/mediano.bin", self.grande[:100000])
        sitio.escribir("www/cgi-bin/entorno.cgi", CGI_ENTORNO, modo=0o755)
        sitio.escribir("www/cgi-bin/grande.cgi", CGI_GRANDE, modo=0o755)

    def test_curl_con_tls_12_y_13(self):
        for version in ("1.2", "1.3"):
            with self.subTest(version=version):
                salida = self.curl(f"--tlsv{version}", "--tls-max", version, "-w", "\n%{http_code}",
                                   self.url("/hola.txt"))
                self.assertEqual(salida, b"hola\n\n200")

    def test_python_ssl_y_alpn(self):
        for ofrecidos, elegido in ((["h2", "http/1.1"], "h2"), (["http/1.1", "h2"], "h2"), (["http/1.1"], "http/1.1")):
            ctx = self.contexto()
            ctx.set_alpn_protocols(ofrecidos)
            with self.subTest(ofrecidos=ofrecidos), self.conectar(ctx) as s:
                self.assertEqual(s.selected_alpn_protocol(), elegido)
                self.assertEqual(s.version(), "TLSv1.3")
                self.assertEqual(s.getpeercert()["serialNumber"], "03E9")
        with self.conectar(ctx) as s:
            s.sendall(b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            respuesta = b""
            while (t := s.recv(65536)):
                respuesta += t
        estado, cabeceras, cuerpo = separar(respuesta)
        self.assertEqual((estado, cuerpo), ("HTTP/1.1 200 OK", b"hola\n"))
        self.assertNotIn("Strict-Transport-Security", dict(cabeceras))

    def test_archivos_y_cgi_byte_a_byte(self):
        self.assertEqual(self.curl(self.url("/grande.bin")), self.grande)
        self.assertEqual(self.curl(self.url("/mediano.bin")), self.grande[:100000])
        self.assertEqual(self.curl("-r", "1000-1999", self.url("/grande.bin")), self.grande[1000:2000])
        self.assertEqual(self.curl(self.url("/grande.cgi")), bytes(range(256)) * 4096)
        # A body sent over TLS reaches the program; the POST answer is whole.
        cuerpo = os.urandom(200000).hex().encode()
        respuesta = self.pedir_tls(b"POST /entorno.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                                   % len(cuerpo) + cuerpo)
        self.assertEqual(separar(respuesta)[0], "HTTP/1.1 200 OK")

    def test_entorno_cgi_de_https(self):
        self.assertEqual(self.curl(self.url("/entorno.cgi")), f"on|https|{self.sitio.puerto_tls}\n".encode())
        _, _, cuerpo = separar(pedir(self.sitio.puerto, b"GET /entorno.cgi HTTP/1.1\r\nHost: x\r\n\r\n"))
        self.assertEqual(cuerpo, f"||{self.sitio.puerto}\n".encode())

    def test_un_cliente_que_no_lee_cuesta_solo_su_conexion(self):
        # Sparse: large, yet cheap to make.
        enorme = os.path.join(self.sitio.raiz, "enorme.bin")
        with open(enorme, "wb") as f:
            f.truncate(256 << 20)
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(20)
        s.connect(("127.0.0.1", self.sitio.puerto_tls))
        lento = self.contexto().wrap_socket(s, server_hostname="127.0.0.1")
        lento.sendall(b"GET /enorme.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        lento.recv(1000)
        self.assertEqual(self.curl(self.url("/hola.txt")), b"hola\n")
        # Cut once server.tiempo.espera passes without progress.
        time.sleep(4)
        recibido = 0
        try:
            while (t := lento.recv(1 << 20)):
                recibido += len(t)
        except (ssl.SSLError, ConnectionError):
            pass
        lento.close()
        self.assertLess(recibido, 256 << 20)


class Rechazos(ConTls):
    """What the TLS port refuses, and the handshakes it cuts."""

    def test_protocolos_y_cifrados_viejos(self):
        for args in (["-tls1_1"], ["-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:AES128-SHA"],
                     ["-tls1_2", "-cipher", "AES128-GCM-SHA256"]):
            with self.subTest(args=args):
                hecho = self.s_client(*args)
                self.assertIn(b"no peer certificate available", hecho.stdout, hecho.stderr)
        # An AEAD forward-secret suite goes through.
        hecho = self.s_client("-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256")
        self.assertIn(b"Cipher is ECDHE-ECDSA-AES128-GCM-SHA256", hecho.stdout, hecho.stderr)
        self.assertIn(b"Compression: NONE", hecho.stdout)
        self.sitio.traza_con(b"handshake failed")

    def test_http_en_claro_al_puerto_tls(self):
        respuesta = pedir(self.sitio.puerto_tls, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        estado, _, cuerpo = separar(respuesta)
        self.assertEqual(estado, "HTTP/1.1 400 Bad Request")
        self.assertIn(b"HTTPS", cuerpo)

    def test_saludos_a_medias_y_parados_se_cortan(self):
        # server.tiempo.espera = 2 in the test site.
        for nombre, datos in (("nothing", b""), ("half a ClientHello", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc")):
            with self.subTest(nombre):
                with socket.create_connection(("127.0.0.1", self.sitio.puerto_tls), timeout=15) as s:
                    s.sendall(datos)
                    inicio = time.monotonic()
                    self.assertEqual(s.recv(100), b"")
                    self.assertLess(time.monotonic() - inicio, 10)
        # Garbage that looks like a handshake costs that connection only.
        with socket.create_connection(("127.0.0.1", self.sitio.puerto_tls), timeout=15) as s:
            s.sendall(b"\x16\x03\x01\x00\x05hello")
            self.assertIn(s.recv(100)[:1], (b"", b"\x15"))
        self.assertEqual(self.curl(self.url("/hola.txt")), b"hola\n")

    def test_la_sesion_se_reanuda_con_el_ticket(self):
        sesion = os.path.join(self.sitio.dir, "sesion.pem")
        primera = self.s_client("-sess_out", sesion, "-ign_eof")
        self.assertEqual(primera.returncode, 0, primera.stderr)
        segunda = self.s_client("-sess_in", sesion)
        self.assertIn(b"Reused, TLSv1.3", segunda.stdout, segunda.stdout[-2000:])


class Hsts(ConTls):
    # Kept connections on: the redirect must close its connection all the same.
    extra = "server.tls.hsts = 31536000\nserver.tls.redirigir = si\nserver.conexion.persistente = si\n"

    def preparar(self, sitio):
        sitio.escribir("www/grande.bin", bytes(range(256)) * 6144)  # 1.5 MiB

    def test_redireccion_y_hsts(self):
        casos = ((b"GET /a/b?c=d HTTP/1.1\r\nHost: ejemplo.org:8080\r\n\r\n", "https://ejemplo.org:{p}/a/b?c=d"),
                 (b"HEAD / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "https://[::1]:{p}/"),
                 (b"GET /x HTTP/1.0\r\n\r\n", "https://127.0.0.1:{p}/x"),
                 (b"GET /x HTTP/1.1\r\nHost: a_b\r\n\r\n", "https://127.0.0.1:{p}/x"))
        for pedido, destino in casos:
            with self.subTest(pedido=pedido):
                estado, cabeceras, cuerpo = separar(pedir(self.sitio.puerto, pedido))
                cabeceras = dict(cabeceras)
                self.assertEqual(estado, "HTTP/1.1 301 Moved Permanently")
                self.assertEqual(cabeceras["Location"], destino.format(p=self.sitio.puerto_tls))
                self.assertEqual((cabeceras["Connection"], cuerpo), ("close", b""))
                self.assertIn("Date", cabeceras)
                self.assertIn("Server", cabeceras)
                self.assertNotIn("Strict-Transport-Security", cabeceras)

    def test_la_redireccion_cierra_su_conexion(self):
        # Two requests in a row on an HTTP/1.1 connection: one 301, then the
        # close (pedir reads to the close), nothing served in the clear.
        pedido = b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n"
        respuesta = pedir(self.sitio.puerto, pedido * 2, espera=10)
        self.assertTrue(respuesta.startswith(b"HTTP/1.1 301 Moved Permanently\r\n"), respuesta)
        self.assertEqual(respuesta.count(b"HTTP/1.1 "), 1, respuesta)
        self.assertNotIn(b"\r\n\r\nhola\n", respuesta)
        # Every road: a small file, the not-found page, a CGI program, a
        # module, a file sent from the file by the loop.
        for recurso in ("/hola.txt", "/no-hay", "/saludo.cgi", "/app4.logoff", "/grande.bin"):
            with self.subTest(recurso=recurso):
                cabeza = self.curl("--http1.1", "-i", self.url(recurso)).split(b"\r\n\r\n")[0]
                lineas = cabeza.split(b"\r\n")
                self.assertEqual(lineas[1], b"Strict-Transport-Security: max-age=31536000")
                self.assertEqual(cabeza.count(b"Strict-Transport-Security"), 1)


class PersistentesTls(ConTls):
    """Kept connections over TLS: requests one after the other and in a row,
    each answer with its HSTS line, and real clients reusing the connection."""
    extra = "server.conexion.persistente = si\nserver.tls.hsts = 60\n"

    def preparar(self, sitio):
        sitio.escribir("www/grande.bin", bytes(range(256)) * 4096)  # 1 MiB, sent from the file

    def test_varias_peticiones_por_conexion(self):
        import http.client
        c = http.client.HTTPSConnection("127.0.0.1", self.sitio.puerto_tls, context=self.contexto(), timeout=10)
        for recurso in ["/hola.txt", "/grande.bin", "/saludo.cgi", "/no-hay"] * 3:
            c.request("GET", recurso)
            r = c.getresponse()
            cuerpo = r.read()
            self.assertFalse(r.will_close, recurso)
            self.assertEqual(r.getheader("Strict-Transport-Security"), "max-age=60")
            if recurso == "/grande.bin":
                self.assertEqual(cuerpo, bytes(range(256)) * 4096)
        c.close()
        # Pipelined in one write, the last asking for the close.
        fila = b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n" * 5
        respuesta = self.pedir_tls(fila + b"GET /hola.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertEqual(respuesta.count(b"\r\n\r\nhola\n"), 6)
        self.assertEqual(respuesta.count(b"Strict-Transport-Security: max-age=60\r\n"), 6)
        salida = self.curl("-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects}\n",
                           self.url("/hola.txt"), self.url("/index.html"))
        self.assertEqual(salida.split(), [b"1", b"0"])


class RecargaTls(ConTls):
    """SIGHUP reads the certificate and key again."""

    def serie(self):
        with self.conectar() as s:
            return s.getpeercert()["serialNumber"]

    def recargar(self, esperado):
        antes = self.sitio.errores().count(esperado)
        self.sitio.proceso.send_signal(signal.SIGHUP)
        esperar(lambda: self.sitio.errores().count(esperado) > antes, que=f"the line '{esperado}'")

    def test_certificado_nuevo_y_par_roto(self):
        self.assertEqual(self.serie(), "03E9")
        # What a renewal hook does: new files in place, then SIGHUP.
        cert, clave = self.ca.emitir("renovado", 2002)
        shutil.copy(cert, self.cert)
        shutil.copy(clave, self.clave)
        self.recargar("settings reloaded from ")
        self.assertEqual(self.serie(), "07D2")
        # A certificate whose key is another's: refused, the pair in force stays.
        otro, _ = self.ca.emitir("otro", 3003)
        shutil.copy(otro, self.cert)
        self.recargar("reload refused")
        linea = [l for l in self.sitio.errores().splitlines() if "reload refused" in l][-1]
        self.assertIn("does not match the certificate", linea)
        self.assertEqual(self.serie(), "07D2")
        self.assertEqual(self.sitio.parar(), 0, self.sitio.errores())


# HTTPS with several connection loops: each loop its own TLS socket on the
# port, and a reload ("settings reloaded" once every loop has the new pair).
class ServicioEnRedes(Servicio):
    extra = Servicio.extra + "server.procesos.red = 4\n"


class RecargaTlsEnRedes(RecargaTls):
    extra = RecargaTls.extra + "server.procesos.red = 4\n"


class ChequeoTls(unittest.TestCase):
    """The start-up checks of the TLS settings, with -t and at a start."""

    @classmethod
    def setUpClass(cls):
        cls.ca = Autoridad()
        cls.cert, cls.clave = cls.ca.emitir("servidor", 1001)
        cls.otro, cls.otra_clave = cls.ca.emitir("otro", 1002)

    @classmethod
    def tearDownClass(cls):
        cls.ca.limpiar()

    def revisar(self, cert, clave, extra=""):
        sitio = SitioTls(cert, clave, extra=extra)
        self.addCleanup(sitio.limpiar)
        sitio.escribir("sitio.conf", sitio.ajustes(puerto_libre()))
        return subprocess.run([os.environ["ZODERE4_SERVER"], "-t", "-c", os.path.join(sitio.dir, "sitio")],
                              capture_output=True, text=True, timeout=30), sitio

    def test_problemas_de_una_linea(self):
        casos = (("a key that is not the certificate's", self.cert, self.otra_clave, "",
                  "does not match the certificate"),
                 ("no key file", self.cert, "/nonexistent/key.pem", "", "cannot use key"),
                 ("no certificate", "/nonexistent/cert.pem", self.clave, "", "cannot use certificate"),
                 ("a minimum that does not exist", self.cert, self.clave, "server.tls.protocolo.minimo = TLSv1.1\n",
                  "must be TLSv1.2 or TLSv1.3"),
                 ("ciphers unknown", self.cert, self.clave, "server.tls.cifrados = NADA-DE-NADA\n",
                  "names no usable cipher"))
        for nombre, cert, clave, extra, esperado in casos:
            with self.subTest(nombre):
                hecho, _ = self.revisar(cert, clave, extra)
                self.assertEqual(hecho.returncode, 1, hecho.stderr)
                self.assertIn(esperado, hecho.stderr)
                self.assertEqual(len(hecho.stderr.strip().splitlines()), 1, hecho.stderr)
        hecho, _ = self.revisar(self.cert, self.clave)
        self.assertEqual(hecho.returncode, 0, hecho.stderr)
        self.assertRegex(hecho.stdout, r"\Asettings ok: [^\n]+\n\Z")

    def test_clave_legible_por_todos_avisa(self):
        os.chmod(self.clave, 0o644)
        try:
            hecho, _ = self.revisar(self.cert, self.clave)
        finally:
            os.chmod(self.clave, 0o600)
        self.assertEqual(hecho.returncode, 0, hecho.stderr)
        self.assertIn(f"warning: the TLS key {self.clave} can be read by every user", hecho.stderr)

    def test_tls_13_como_minimo(self):
        sitio = SitioTls(self.cert, self.clave, extra="server.tls.protocolo.minimo = TLSv1.3\n")
        self.addCleanup(sitio.limpiar)
        sitio.arrancar()
        hecho = subprocess.run(["curl", "-sS", "--cacert", self.ca.ca, "--tlsv1.2", "--tls-max", "1.2",
                                f"https://127.0.0.1:{sitio.puerto_tls}/"], capture_output=True, timeout=30)
        self.assertNotEqual(hecho.returncode, 0)
        hecho = subprocess.run(["curl", "-sS", "--cacert", self.ca.ca, f"https://127.0.0.1:{sitio.puerto_tls}/hola.txt"],
                               capture_output=True, timeout=30)
        self.assertEqual(hecho.stdout, b"hola\n", hecho.stderr)


if __name__ == "__main__":
    unittest.main()
