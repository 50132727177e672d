"""Persistent connections through the real server: pipelined requests answered
in order on one connection, HTTP/1.0 keep-alive, the limits of a kept
connection, the answers that close it, and real clients reusing it."""
import http.client
import os
import re
import signal
import socket
import struct
import subprocess
import time

from sitio import ENVIOS_CORTOS, ServidorPorClase, esperar, pedir, sin_fecha

# Answers without the body: HEAD and these statuses.
SIN_CUERPO = (b" 204 ", b" 304 ")


def sin_conexion(respuesta):
    """The answer with its Date blanked and its Connection line left out."""
    return re.sub(rb"\r\nConnection: [^\r\n]*", b"", sin_fecha(respuesta))


def leer_respuesta(s, resto, head=False):
    """One answer off a kept connection, framed by its Content-Length:
    (answer, bytes after it).  None at the close."""
    while b"\r\n\r\n" not in resto:
        d = s.recv(65536)
        if not d:
            return None, resto
        resto += d
    fin = resto.index(b"\r\n\r\n") + 4
    cabeza = resto[:fin]
    m = re.search(rb"\r\nContent-Length: (\d+)\r\n", cabeza)
    largo = 0 if head or any(x in cabeza.split(b"\r\n")[0] + b" " for x in SIN_CUERPO) else int(m.group(1))
    while len(resto) < fin + largo:
        d = s.recv(65536)
        if not d:
            raise AssertionError(f"closed inside an answer: {resto[:200]!r}")
        resto += d
    return resto[:fin + largo], resto[fin + largo:]


def cerrada(s, espera=10):
    """True when the server closes the connection with nothing more sent."""
    s.settimeout(espera)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True


class Persistentes(ServidorPorClase):
    EXTRA = ("server.conexion.persistente = si\nserver.archivo.grande = 4096\nserver.conexion.espera = 1\n"
             "server.conexion.max.peticiones = 20\n")
    CUENTAS = "ana"

    @classmethod
    def preparar(cls, sitio):
        sitio.escribir("www/grande.bin", bytes(range(256)) * 64)   # 16 KiB: streamed by the host
        sitio.escribir("www/enorme.bin", os.urandom((3 << 19) + 7))  # 1.5 MiB: copied out by several loops
        sitio.escribir("www/cgi-bin/ignora.cgi",
                       "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nno lei nada\\n'\n", modo=0o755)

    def conectar(self):
        return socket.create_connection(("127.0.0.1", self.puerto), timeout=10)

    def test_pedidos_en_fila_en_orden_y_byte_a_byte(self):
        """Each answer is the one the request gets alone, in order; the last
        asks for the close and gets it."""
        fecha = self.get("/hola.txt").split(b"Last-Modified: ")[1].split(b"\r\n")[0].decode()
        login = f"login=ana&clave={self.sitio.clave}"
        pedidos = [
            ("GET /hola.txt", "", False),
            ("HEAD /hola.txt", "", True),
            ("GET /grande.bin", "", False),
            ("GET /grande.bin", "Range: bytes=10-19\r\n", False),
            ("GET /enorme.bin", "", False),
            ("GET /enorme.bin", "Range: bytes=1000-1500000\r\n", False),
            ("GET /hola.txt", f"If-Modified-Since: {fecha}\r\n", False),
            ("GET /no-existe.html", "", False),
            ("GET /saludo.cgi?nombre=ana", "", False),
            ("HEAD /saludo.cgi", "", True),
            ("POST /app4.login", f"Content-Type: application/x-www-form-urlencoded\r\n"
                                 f"Content-Length: {len(login)}\r\n\r\n{login}", False),
            ("POST /app4.logoff", "Content-Length: 5\r\n\r\nsid=0", False),
            ("POST /ignora.cgi", "Content-Length: 70000\r\n\r\n" + "x" * 70000, False),
            ("GET /index.html", "", False),
        ]

        def texto(linea, extra, cerrar=False):
            cabeza, _, cuerpo = extra.partition("\r\n\r\n")
            cabeza = cabeza + "\r\n" if cabeza and not cabeza.endswith("\r\n") else cabeza
            if cerrar:
                cabeza += "Connection: close\r\n"
            return f"{linea} HTTP/1.1\r\nHost: x\r\n{cabeza}\r\n{cuerpo}".encode()

        solas = [sin_conexion(pedir(self.puerto, texto(l, e, cerrar=True))) for l, e, _ in pedidos]
        s = conectar(self)
        s.sendall(b"".join(texto(l, e) for l, e, _ in pedidos) + texto("GET /hola.txt", "", cerrar=True))
        resto = b""
        for (linea, _, head), sola in zip(pedidos, solas):
            with self.subTest(linea):
                respuesta, resto = leer_respuesta(s, resto, head)
                self.assertIsNotNone(respuesta, "closed early")
                self.assertNotIn(b"\r\nConnection: close\r\n", respuesta)
                if "app4.login" in linea:
                    respuesta, sola = (re.sub(rb'"llogin":\d+', b"", x) for x in (respuesta, sola))
                self.assertEqual(sin_conexion(respuesta), sola)
        ultima, resto = leer_respuesta(s, resto)
        self.assertIn(b"\r\nConnection: close\r\n", ultima)
        self.assertTrue(ultima.endswith(b"\r\n\r\nhola\n"))
        self.assertEqual(resto, b"")
        self.assertTrue(cerrada(s))
        s.close()
        # One access-log line per request: the POST alone and in the row.
        linea = b'"POST /ignora.cgi HTTP/1.1" 200'
        esperar(lambda: self.sitio.leer("accesos.log").count(linea) >= 2, que="both access-log lines")

    def test_cliente_que_no_lee_hasta_el_final(self):
        """A row of requests from a client that reads nothing until it has
        sent them all, through a small receive buffer: each answer, from
        memory or from the file, waits its turn and arrives whole, in order."""
        rutas = ["/grande.bin", "/hola.txt", "/enorme.bin", "/no-existe.html"] * 5  # 20: the most a connection takes
        solas = {r: sin_conexion(pedir(self.puerto, f"GET {r} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                       .encode())) for r in set(rutas)}
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(10)
        s.connect(("127.0.0.1", self.puerto))
        s.sendall(b"".join(f"GET {r} HTTP/1.1\r\nHost: x\r\n\r\n".encode() for r in rutas))
        time.sleep(0.3)  # the server fills what the sockets hold and waits for room
        resto = b""
        for i, r in enumerate(rutas):
            with self.subTest(i=i, ruta=r):
                respuesta, resto = leer_respuesta(s, resto)
                self.assertIsNotNone(respuesta, "closed early")
                self.assertEqual(sin_conexion(respuesta), solas[r])
        s.close()

    def test_http10(self):
        s = conectar(self)
        s.sendall(b"GET /hola.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        respuesta, resto = leer_respuesta(s, b"")
        self.assertIn(b"\r\nConnection: keep-alive\r\n", respuesta)
        s.sendall(b"GET /hola.txt HTTP/1.0\r\n\r\n")
        respuesta, resto = leer_respuesta(s, resto)
        self.assertIn(b"\r\nConnection: close\r\n", respuesta)
        self.assertTrue(cerrada(s))
        s.close()

    def test_limites_de_una_conexion(self):
        # The last request a connection may carry is answered with the close.
        s = conectar(self)
        s.sendall(b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n" * 21)
        resto = b""
        for i in range(20):
            respuesta, resto = leer_respuesta(s, resto)
            self.assertEqual(b"\r\nConnection: close\r\n" in respuesta, i == 19, i)
        self.assertTrue(cerrada(s))
        s.close()
        # An idle connection is closed after server.conexion.espera.
        s = conectar(self)
        s.sendall(b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertIsNotNone(leer_respuesta(s, b"")[0])
        self.assertTrue(cerrada(s, espera=10))
        s.close()
        # A client that half-closes gets its answer, then the close.
        s = conectar(self)
        s.sendall(b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        s.shutdown(socket.SHUT_WR)
        self.assertTrue(leer_respuesta(s, b"")[0].endswith(b"hola\n"))
        self.assertTrue(cerrada(s))
        s.close()

    def test_respuestas_que_cierran(self):
        """Errors that end the connection do so; what follows is not read as
        a request."""
        casos = [
            ("400", b"GET /hola.txt HTTP/1.1\r\n\r\n"),
            ("413", b"POST /hola.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n"),
            ("414", b"GET /" + b"a" * 1100 + b" HTTP/1.1\r\nHost: x\r\n\r\n"),
            ("505", b"GET /hola.txt HTTP/2.0\r\nHost: x\r\n\r\n"),
            ("400", b"POST /hola.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
        ]
        for estado, malo in casos:
            with self.subTest(estado):
                s = conectar(self)
                s.sendall(b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n" + malo + b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n")
                buena, resto = leer_respuesta(s, b"")
                self.assertTrue(buena.endswith(b"hola\n"))
                mala, resto = leer_respuesta(s, resto)
                self.assertTrue(mala.startswith(b"HTTP/1.1 " + estado.encode()), mala[:80])
                self.assertIn(b"\r\nConnection: close\r\n", mala)
                self.assertEqual(resto, b"")
                self.assertTrue(cerrada(s))
                s.close()

    def test_metodos_no_servidos_conservan_la_conexion(self):
        """405, 501 and OPTIONS * answer a whole request: the next one on the
        connection is served; a method in disguise is refused by the framing
        and closes."""
        s = conectar(self)
        s.sendall(b"PUT /hola.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nGET "
                  b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"BREW /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"get /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        resto = b""
        for esperado, permite in ((b"HTTP/1.1 405 ", True), (b"HTTP/1.1 200 OK", True), (b"HTTP/1.1 501 ", False),
                                  (b"HTTP/1.1 200 OK", False)):
            r, resto = leer_respuesta(s, resto)
            self.assertTrue(r.startswith(esperado), r[:80])
            self.assertEqual(b"\r\nAllow: GET, HEAD, POST\r\n" in r, permite)
            self.assertNotIn(b"\r\nConnection: close\r\n", r)
        self.assertTrue(r.endswith(b"hola\n"))
        r, resto = leer_respuesta(s, resto)
        self.assertTrue(r.startswith(b"HTTP/1.1 501 "), r[:80])
        self.assertIn(b"\r\nConnection: close\r\n", r)
        self.assertTrue(cerrada(s))
        s.close()

    def test_pedido_en_muchas_piezas(self):
        s = conectar(self)
        pedido = b"GET /hola.txt HTTP/1.1\r\nHost: x\r\nX-Uno: 1\r\n\r\n"
        for _ in range(2):
            for i in range(0, len(pedido), 3):
                s.sendall(pedido[i:i + 3])
                time.sleep(0.005)
            respuesta, resto = leer_respuesta(s, b"")
            self.assertTrue(respuesta.endswith(b"hola\n"))
            self.assertEqual(resto, b"")
        s.close()

    def test_clientes_reales_reusan_la_conexion(self):
        url = f"http://127.0.0.1:{self.puerto}"
        hecho = subprocess.run(["curl", "-s", "-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects}\n",
                                f"{url}/hola.txt", f"{url}/index.html"], capture_output=True, text=True, timeout=30)
        self.assertEqual(hecho.stdout.split(), ["1", "0"])
        c = http.client.HTTPConnection("127.0.0.1", self.puerto, timeout=10)
        for _ in range(10):
            c.request("GET", "/hola.txt")
            r = c.getresponse()
            self.assertEqual(r.read(), b"hola\n")
            self.assertFalse(r.will_close)
        c.close()


class PersistentesEnRedes(Persistentes):
    """The same with four loops, which copy large files out instead of
    sendfile, a file's head and its first piece in one write."""
    EXTRA = Persistentes.EXTRA + "server.procesos.red = 4\n"


class EnviosCortos(Persistentes):
    """The same with every write to a client's socket cut short, as a full
    send buffer cuts it: what was not taken goes out next, nothing twice."""
    ENTORNO = {"LD_PRELOAD": ENVIOS_CORTOS}


class EnviosCortosEnRedes(PersistentesEnRedes):
    ENTORNO = {"LD_PRELOAD": ENVIOS_CORTOS}


class NoPersistentes(ServidorPorClase):
    """server.conexion.persistente = no: every answer closes, as it always did."""
    EXTRA = "server.conexion.persistente = no\n"

    def test_cada_respuesta_cierra(self):
        s = socket.create_connection(("127.0.0.1", self.puerto), timeout=10)
        s.sendall(b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n" * 2)
        respuesta, resto = leer_respuesta(s, b"")
        self.assertIn(b"\r\nConnection: close\r\n", respuesta)
        self.assertTrue(cerrada(s))
        s.close()


def conectar(caso):
    """A connection to the case's server, closed at the end of the test."""
    s = socket.create_connection(("127.0.0.1", caso.puerto), timeout=10)
    caso.addCleanup(s.close)
    return s


def pedir_hola(caso, s):
    """One request on the kept connection `s`, answered and still open."""
    s.sendall(b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n")
    respuesta, resto = leer_respuesta(s, b"")
    caso.assertIsNotNone(respuesta, "the kept connection was closed")
    caso.assertTrue(respuesta.endswith(b"\r\n\r\nhola\n"), respuesta[:80])
    caso.assertEqual(resto, b"")


class AlLimite(ServidorPorClase):
    """At server.max.conexiones an idle kept connection is closed for a
    connection that waits, the one idle longest first; never in case one
    comes, and not only once the limit was reached."""
    EXTRA = "server.conexion.persistente = si\nserver.max.conexiones = 2\nserver.conexion.espera = 30\n"

    def test_una_ociosa_se_cierra_solo_por_otra_que_espera(self):
        a = conectar(self)
        pedir_hola(self, a)
        # b fills the limit; a, idle, is not closed for nobody.
        b = conectar(self)
        pedir_hola(self, b)
        pedir_hola(self, a)
        pedir_hola(self, b)
        # c gets the room of the one idle longest.
        c = conectar(self)
        pedir_hola(self, c)
        self.assertTrue(cerrada(a))
        # Two that have asked nothing yet take the room of b and c and fill
        # the limit with nobody idle: f waits, and gets the room of the
        # first of them to go idle.
        d, e, f = (conectar(self) for _ in range(3))
        self.assertTrue(cerrada(b))
        self.assertTrue(cerrada(c))
        pedir_hola(self, d)
        pedir_hola(self, f)
        self.assertTrue(cerrada(d))
        pedir_hola(self, e)


class EventoDeUnaCerrada(ServidorPorClase):
    """An idle connection closed to make room frees its descriptor, and the
    connection accepted next takes the number in the same pass of the loop.
    An event the closed one had in that pass must not reach the new one."""
    EXTRA = "server.conexion.persistente = si\nserver.max.conexiones = 2\nserver.conexion.espera = 30\n"
    LARGO = 16 << 20

    @classmethod
    def preparar(cls, sitio):
        sitio.escribir("www/grande.bin", os.urandom(cls.LARGO))

    def test_el_reset_de_la_cerrada_no_corta_a_la_nueva(self):
        a, b = (conectar(self) for _ in range(2))
        for s in (a, b):
            pedir_hola(self, s)
        # Stopped, the server finds both in one pass: the new connection,
        # which waits at the limit (so a, idle longest, is closed for it and
        # its number goes to the new one), then a's reset.
        pid = self.sitio.proceso.pid
        os.kill(pid, signal.SIGSTOP)
        try:
            n = conectar(self)
            n.sendall(b"GET /grande.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            time.sleep(0.2)
            a.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            a.close()
            time.sleep(0.2)
        finally:
            os.kill(pid, signal.SIGCONT)
        # 16 MiB is more than the socket takes at once: the answer is still
        # being written when the old event comes, later in the same pass.
        respuesta, resto = leer_respuesta(n, b"")
        self.assertIsNotNone(respuesta, "the new connection was ended")
        self.assertTrue(respuesta.startswith(b"HTTP/1.1 200 OK\r\n"), respuesta[:80])
        self.assertEqual(len(respuesta) - respuesta.index(b"\r\n\r\n") - 4, self.LARGO)
