"""Black-box tests of HTTP/2 on zodere4-server: h2 by ALPN on the HTTPS
port and with prior knowledge on the plain port, against curl, nghttp,
h2load, Python's h2 and frames written by hand where a client library
refuses to build them (floods, bombs, bad fields)."""
import hashlib
import os
import re
import signal
import socket
import ssl
import struct
import subprocess
import sys
import time
import unittest

try:
    import h2.config
    import h2.connection
    import h2.events
    import hpack
except ImportError:
    # python3-h2 is Debian's; the interpreter running the tests may be
    # another one.  The package is pure Python.
    sys.path.append("/usr/lib/python3/dist-packages")
    import h2.config
    import h2.connection
    import h2.events
    import hpack

from sitio import ServidorPorClase, Sitio, pedir
from test_tls import Autoridad, SitioTls

PREFACIO = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)
END_STREAM = ACK = 0x1
END_HEADERS = 0x4
PADDED = 0x8
CON_PRIORIDAD = 0x20
NO_ERROR, PROTOCOL_ERROR, REFUSED_STREAM, CANCEL, ENHANCE_YOUR_CALM = 0x0, 0x1, 0x7, 0x8, 0xb
SETTINGS_INITIAL_WINDOW_SIZE, SETTINGS_MAX_CONCURRENT_STREAMS = 0x4, 0x3

# Echoes the request body after its length.
CGI_ECO = """#!/bin/sh
printf 'Content-Type: application/octet-stream\\r\\n\\r\\nlargo=%s\\n' "$CONTENT_LENGTH"
exec cat
"""

CGI_PROTOCOLO = """#!/bin/sh
printf 'Content-Type: text/plain\\r\\n\\r\\n%s %s\\n' "$SERVER_PROTOCOL" "$REQUEST_METHOD"
"""

# Leaves a line in the site folder for every run.
CGI_MARCA = """#!/bin/sh
echo x >> {dir}/marcas
printf 'Content-Type: text/plain\\r\\n\\r\\nmarca\\n'
"""

# Slower than server.conexion.espera in the class that uses it.
CGI_MUY_LENTO = """#!/bin/sh
/bin/sleep 2.5
printf 'Content-Type: text/plain\\r\\n\\r\\nmuy lento\\n'
"""


def marco(tipo, banderas, flujo, carga=b""):
    return struct.pack(">I", len(carga))[1:] + bytes([tipo, banderas]) + struct.pack(">I", flujo) + carga


def entero_hpack(n, prefijo=7):
    tope = (1 << prefijo) - 1
    if n < tope:
        return bytes([n])
    r, n = [tope], n - tope
    while n >= 128:
        r.append((n & 127) | 128)
        n >>= 7
    return bytes(r + [n])


def literal(nombre, valor):
    """A field as a literal never added to the table, with a new name."""
    nombre, valor = nombre.encode(), valor.encode()
    return b"\x00" + entero_hpack(len(nombre)) + nombre + entero_hpack(len(valor)) + valor


def campos_de_pedido(ruta, metodo="GET", esquema="http"):
    return [(":method", metodo), (":scheme", esquema), (":path", ruta), (":authority", "127.0.0.1")]


class Respuesta:
    def __init__(self):
        self.campos = []        # [(name, value)] of every header block, as text
        self.cuerpo = b""
        self.reseteo = None     # the RST_STREAM's error code
        self.terminada = False

    @property
    def estado(self):
        return dict(self.campos).get(":status")


class Marcos:
    """An HTTP/2 client of raw frames: what it sends is what the test
    wrote, valid or not; what comes back is parsed and kept by stream.
    The window is given back for the DATA it reads unless `abrir` is off."""

    def __init__(self, puerto, ventana=None, contexto=None, espera=10):
        s = socket.create_connection(("127.0.0.1", puerto), timeout=espera)
        self.s = contexto.wrap_socket(s, server_hostname="127.0.0.1") if contexto else s
        self.codificador, self.decodificador = hpack.Encoder(), hpack.Decoder()
        self.flujos = {}
        self.ajustes = {}       # the server's SETTINGS
        self.goaway = None      # (last stream id, error code)
        self.saludo = False     # the server's SETTINGS came
        self.cerrada = False
        self.abrir = True
        self.pendiente = b""
        self.bloque = None      # (stream, flags, bytes) of a header block awaiting its CONTINUATION
        ajustes = b"" if ventana is None else struct.pack(">HI", SETTINGS_INITIAL_WINDOW_SIZE, ventana)
        self.enviar(PREFACIO + marco(SETTINGS, 0, 0, ajustes))

    def cerrar(self):
        self.s.close()

    def enviar(self, datos):
        try:
            self.s.sendall(datos)
        except (BrokenPipeError, ConnectionResetError):
            self.cerrada = True

    def cabeceras(self, campos, flujo, fin=True):
        return marco(HEADERS, END_HEADERS | (END_STREAM if fin else 0), flujo, self.codificador.encode(campos))

    def pedir(self, flujo, ruta, metodo="GET", campos=(), cuerpo=None):
        datos = self.cabeceras(campos_de_pedido(ruta, metodo) + list(campos), flujo, fin=cuerpo is None)
        if cuerpo is not None:
            datos += marco(DATA, END_STREAM, flujo, cuerpo)
        self.enviar(datos)

    def saludar(self):
        """Until the server's SETTINGS came and were acknowledged: no frame
        of ours comes between a header block's frames after this."""
        self.hasta(lambda: self.saludo)
        return self

    def flujo(self, id):
        return self.flujos.setdefault(id, Respuesta())

    def recibir(self, espera):
        """One read, its frames handled; False once the connection is closed."""
        if self.cerrada:
            return False
        self.s.settimeout(espera)
        try:
            datos = self.s.recv(1 << 20)
        except (socket.timeout, TimeoutError):
            return True
        except (ConnectionResetError, ssl.SSLError):
            datos = b""
        if not datos:
            self.cerrada = True
            return False
        self.pendiente += datos
        while len(self.pendiente) >= 9:
            largo = int.from_bytes(self.pendiente[:3], "big")
            if len(self.pendiente) < 9 + largo:
                break
            tipo, banderas = self.pendiente[3], self.pendiente[4]
            id = int.from_bytes(self.pendiente[5:9], "big") & 0x7FFFFFFF
            carga = self.pendiente[9:9 + largo]
            self.pendiente = self.pendiente[9 + largo:]
            self.tomar(tipo, banderas, id, carga)
        return True

    def tomar(self, tipo, banderas, id, carga):
        if tipo in (DATA, HEADERS) and banderas & PADDED:
            carga = carga[1:len(carga) - carga[0]]
        if tipo == DATA:
            r = self.flujo(id)
            r.cuerpo += carga
            if carga and self.abrir:
                incremento = struct.pack(">I", len(carga))
                self.enviar(marco(WINDOW_UPDATE, 0, 0, incremento) + marco(WINDOW_UPDATE, 0, id, incremento))
            r.terminada |= bool(banderas & END_STREAM)
        elif tipo in (HEADERS, CONTINUATION):
            if tipo == HEADERS:
                if banderas & CON_PRIORIDAD:
                    carga = carga[5:]
                self.bloque = (id, banderas, carga)
            else:
                self.bloque = (id, self.bloque[1] | banderas, self.bloque[2] + carga)
            if self.bloque[1] & END_HEADERS:
                id, banderas, bloque = self.bloque
                r = self.flujo(id)
                r.campos += [(n.decode("latin-1"), v.decode("latin-1"))
                             for n, v in self.decodificador.decode(bloque, raw=True)]
                r.terminada |= bool(banderas & END_STREAM)
        elif tipo == RST_STREAM:
            r = self.flujo(id)
            r.reseteo = int.from_bytes(carga[:4], "big")
            r.terminada = True
        elif tipo == SETTINGS and not banderas & ACK:
            for i in range(0, len(carga) - 5, 6):
                clave, valor = struct.unpack(">HI", carga[i:i + 6])
                self.ajustes[clave] = valor
            self.enviar(marco(SETTINGS, ACK, 0))
            self.saludo = True
        elif tipo == PING and not banderas & ACK:
            self.enviar(marco(PING, ACK, 0, carga))
        elif tipo == GOAWAY:
            self.goaway = (int.from_bytes(carga[:4], "big") & 0x7FFFFFFF, int.from_bytes(carga[4:8], "big"))

    def hasta(self, condicion, espera=20):
        """Reads until condicion() holds, the connection closes or `espera` passes."""
        limite = time.monotonic() + espera
        while not condicion() and time.monotonic() < limite:
            if not self.recibir(min(0.5, max(0.01, limite - time.monotonic()))):
                break
        return condicion()

    def respuesta(self, id, espera=20):
        self.hasta(lambda: id in self.flujos and self.flujos[id].terminada, espera)
        return self.flujos.get(id)

    def hasta_el_cierre(self, espera=20):
        self.hasta(lambda: self.cerrada, espera)
        return self.cerrada


def con_h2(puerto, rutas, espera=20):
    """The answers to `rutas` on one connection by Python's h2, whose state
    machine checks every frame the server sends; as many streams at once
    as the server's SETTINGS allow: [(status, body)] in the order of `rutas`."""
    conexion = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    with socket.create_connection(("127.0.0.1", puerto), timeout=espera) as s:
        conexion.initiate_connection()
        s.sendall(conexion.data_to_send())
        por_pedir, ids, ajustes = list(rutas), [], False
        estados, cuerpos, abiertos = {}, {}, set()
        while por_pedir or abiertos:
            while ajustes and por_pedir and conexion.open_outbound_streams < conexion.remote_settings.max_concurrent_streams:
                id = conexion.get_next_available_stream_id()
                conexion.send_headers(id, campos_de_pedido(por_pedir.pop(0)), end_stream=True)
                ids.append(id)
                cuerpos[id] = b""
                abiertos.add(id)
            s.sendall(conexion.data_to_send())
            datos = s.recv(1 << 20)
            if not datos:
                break
            for ev in conexion.receive_data(datos):
                if isinstance(ev, h2.events.RemoteSettingsChanged):
                    ajustes = True
                elif isinstance(ev, h2.events.ResponseReceived):
                    estados[ev.stream_id] = dict(ev.headers)[":status"]
                elif isinstance(ev, h2.events.DataReceived):
                    cuerpos[ev.stream_id] += ev.data
                    conexion.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)):
                    abiertos.discard(ev.stream_id)
            s.sendall(conexion.data_to_send())
    return [(estados.get(id), cuerpos.get(id)) for id in ids]


def metricas(texto):
    """{(name, labels): value} of the status page."""
    r = {}
    for linea in texto.splitlines():
        if m := re.match(r'^(\w+)(?:\{(.*)\})? (\S+)$', linea):
            r[(m[1], m[2] or "")] = float(m[3])
    return r


class ConTls(unittest.TestCase):
    """One server per class, HTTP/2 on both ports; curl for both protocols."""
    EXTRA = ""
    CUENTAS = None

    @classmethod
    def preparar(cls, sitio):
        pass

    @classmethod
    def setUpClass(cls):
        cls.ca = Autoridad()
        cert, clave = cls.ca.emitir("servidor", 1001)
        cls.sitio = SitioTls(cert, clave, extra=cls.EXTRA, cuentas=cls.CUENTAS)
        cls.preparar(cls.sitio)
        cls.sitio.arrancar()
        cls.puerto, cls.puerto_tls = cls.sitio.puerto, cls.sitio.puerto_tls

    @classmethod
    def tearDownClass(cls):
        rc = cls.sitio.parar()
        errores = cls.sitio.errores()
        cls.sitio.limpiar()
        cls.ca.limpiar()
        assert rc == 0, f"exit status {rc}: {errores}"

    def url(self, tls, recurso):
        return f"https://127.0.0.1:{self.puerto_tls}{recurso}" if tls else f"http://127.0.0.1:{self.puerto}{recurso}"

    def curl(self, *args):
        hecho = subprocess.run(["curl", "-sS", "--cacert", self.ca.ca, *args], capture_output=True, timeout=60)
        self.assertEqual(hecho.returncode, 0, hecho.stderr)
        return hecho.stdout

    def con_curl(self, h2, tls, recurso, *args):
        """(status, [(name, value)], body) as curl got them, names in lower case."""
        version = ["--http1.1"] if not h2 else ["--http2"] if tls else ["--http2-prior-knowledge"]
        dir = self.sitio.dir
        cabeza, cuerpo = os.path.join(dir, "cabeza.txt"), os.path.join(dir, "cuerpo.bin")
        self.curl(*version, "-D", cabeza, "-o", cuerpo, *args, self.url(tls, recurso))
        with open(cabeza, "rb") as f:
            lineas = f.read().decode("latin-1").split("\r\n")
        with open(cuerpo, "rb") as f:
            datos = f.read()
        if "-I" in args:  # curl writes the head where the body would go
            datos = b""
        esperada = "HTTP/2 " if h2 else "HTTP/1.1 "
        self.assertTrue(lineas[0].startswith(esperada), lineas[0])
        campos = [(n.lower(), v) for n, _, v in (l.partition(": ") for l in lineas[1:] if l)]
        return lineas[0].split()[1], campos, datos


def comparable(campos):
    """The fields of an answer, less the date and the fields of an HTTP/1.1
    connection, which HTTP/2 has no place for."""
    return [(n, v) for n, v in campos if n not in ("date", "connection", "keep-alive", "transfer-encoding")]


class Caminos(ConTls):
    """Every road answers byte for byte over h2, h2c and HTTP/1.1."""
    EXTRA = ("server.http2.claro = si\nserver.archivo.grande = 65536\nserver.tls.hsts = 60\n"
             "server.estado = /estado\nserver.estado.desde = 127.0.0.1\n")
    CUENTAS = "ana"

    @classmethod
    def preparar(cls, sitio):
        cls.grande = os.urandom((3 << 20) + 17)  # sent from the file
        sitio.escribir("www/grande.bin", cls.grande)
        sitio.escribir("www/mediano.bin", cls.grande[:40000])
        sitio.escribir("www/cgi-bin/eco.cgi", CGI_ECO, modo=0o755)
        sitio.escribir("www/cgi-bin/protocolo.cgi", CGI_PROTOCOLO, modo=0o755)

    def casos(self):
        etag = dict(self.con_curl(False, False, "/mediano.bin")[1])["etag"]
        cuerpo = os.urandom(300000)  # past the stream's first window
        with open(os.path.join(self.sitio.dir, "pedido.bin"), "wb") as f:
            f.write(cuerpo)
        datos = ["-H", "Expect:", "--data-binary", "@" + os.path.join(self.sitio.dir, "pedido.bin")]
        login = f"login=ana&clave={self.sitio.clave}"
        return [
            ("small file", "/hola.txt", []),
            ("file from memory", "/mediano.bin", []),
            ("file sent from the file", "/grande.bin", []),
            ("HEAD", "/grande.bin", ["-I"]),
            ("304", "/mediano.bin", ["-H", f"If-None-Match: {etag}"]),
            ("range", "/grande.bin", ["-r", "1000-1999999"]),
            ("two ranges", "/mediano.bin", ["-r", "0-9,100-109"]),
            ("CGI", "/saludo.cgi?nombre=ana", []),
            ("CGI HEAD", "/saludo.cgi", ["-I"]),
            ("CGI POST with a length", "/eco.cgi", datos),
            # HTTP/1.1 sends it chunked, HTTP/2 as DATA without a length.
            ("CGI POST without a length", "/eco.cgi", ["-H", "Transfer-Encoding: chunked"] + datos),
            ("module", "/app4.login", ["--data-binary", login]),
            ("404", "/no-hay.txt", []),
            ("405", "/hola.txt", ["-X", "DELETE"]),
            ("400 of a bad target", "/%00", []),
        ]

    def test_cada_camino_igual_que_en_http11(self):
        for nombre, recurso, args in self.casos():
            for tls in (False, True):
                with self.subTest(nombre, tls=tls):
                    estado1, campos1, cuerpo1 = self.con_curl(False, tls, recurso, *args)
                    estado2, campos2, cuerpo2 = self.con_curl(True, tls, recurso, *args)
                    if recurso == "/app4.login":
                        cuerpo1, cuerpo2 = (re.sub(rb'"(sid|llogin)":\d+', b"", c) for c in (cuerpo1, cuerpo2))
                        self.assertIn(b'"ret":0', cuerpo2)
                    self.assertEqual(estado2, estado1)
                    self.assertEqual(cuerpo2, cuerpo1)
                    self.assertEqual(comparable(campos2), comparable(campos1))
                    nombres = [n for n, _ in campos2]
                    for ajeno in ("connection", "keep-alive", "transfer-encoding", "upgrade", "proxy-connection"):
                        self.assertNotIn(ajeno, nombres)
                    self.assertEqual(nombres.count("strict-transport-security"), 1 if tls else 0)
        # What the cases must have carried, so the comparison compares something.
        self.assertEqual(self.con_curl(True, True, "/grande.bin")[2], self.grande)
        _, _, cuerpo = self.con_curl(True, False, "/eco.cgi", "-H", "Transfer-Encoding: chunked",
                                     "--data-binary", "@" + os.path.join(self.sitio.dir, "pedido.bin"))
        with open(os.path.join(self.sitio.dir, "pedido.bin"), "rb") as f:
            self.assertEqual(cuerpo, b"largo=300000\n" + f.read())

    def test_registro_y_contadores_por_protocolo(self):
        def pagina(h2):
            estado, campos, cuerpo = self.con_curl(h2, False, "/estado")
            self.assertEqual(estado, "200")
            return metricas(cuerpo.decode())

        antes = pagina(False)
        for recurso in ("/hola.txt", "/saludo.cgi", "/no-hay.txt"):
            self.con_curl(True, False, recurso)
        self.con_curl(True, True, "/hola.txt")
        despues = pagina(True)
        mas = lambda protocolo: (despues[("zodere4_requests_protocol_total", f'protocol="{protocolo}"')] -
                                 antes[("zodere4_requests_protocol_total", f'protocol="{protocolo}"')])
        # The page before counts itself once answered; the one after not yet.
        self.assertEqual((mas("h1"), mas("h2")), (1, 4))
        self.sitio.registro_con(b'"GET /saludo.cgi HTTP/2.0" 200 ')
        self.sitio.registro_con(b'"GET /no-hay.txt HTTP/2.0" 404 ')


class CaminosEstandar(Caminos):
    """The same in the CGI/1.1 mode, where a program learns the protocol."""
    EXTRA = Caminos.EXTRA + "server.cgi.estandar = si\n"

    def test_server_protocol(self):
        for h2 in (False, True):
            for tls in (False, True):
                with self.subTest(h2=h2, tls=tls):
                    cuerpo = self.con_curl(h2, tls, "/protocolo.cgi")[2]
                    self.assertEqual(cuerpo, b"HTTP/2 GET\n" if h2 else b"HTTP/1.1 GET\n")


class Redireccion(ConTls):
    """server.tls.redirigir over h2c: the same 301 as HTTP/1.1's; h2 itself
    carries HSTS."""
    EXTRA = "server.http2.claro = si\nserver.tls.redirigir = si\nserver.tls.hsts = 31536000\n"

    def test_301_en_claro_y_hsts_en_h2(self):
        for recurso in ("/hola.txt", "/saludo.cgi?x=1", "/no-hay"):
            with self.subTest(recurso):
                estado1, campos1, cuerpo1 = self.con_curl(False, False, recurso)
                estado2, campos2, cuerpo2 = self.con_curl(True, False, recurso)
                self.assertEqual((estado2, cuerpo2), ("301", b""))
                self.assertEqual(dict(campos2)["location"], f"https://127.0.0.1:{self.puerto_tls}{recurso}")
                self.assertEqual(comparable(campos2), comparable(campos1))
                self.assertNotIn("strict-transport-security", dict(campos2))
                estado, campos, _ = self.con_curl(True, True, recurso)
                self.assertNotEqual(estado, "301")
                self.assertEqual([n for n, _ in campos].count("strict-transport-security"), 1)
                self.assertEqual(dict(campos)["strict-transport-security"], "max-age=31536000")


class Clientes(ConTls):
    """nghttp and h2load: the SETTINGS the server sends, a large file
    under the client's own flow control, many streams on one connection
    though kept connections are off."""
    EXTRA = "server.http2.claro = si\nserver.http2.flujos = 7\nserver.archivo.grande = 65536\n"

    @classmethod
    def preparar(cls, sitio):
        cls.grande = os.urandom((4 << 20) + 3)
        sitio.escribir("www/grande.bin", cls.grande)

    def nghttp(self, *args):
        hecho = subprocess.run(["nghttp", *args], capture_output=True, timeout=60)
        self.assertEqual(hecho.returncode, 0, hecho.stderr + hecho.stdout[-2000:])
        return hecho.stdout

    def test_nghttp(self):
        for tls in (False, True):
            with self.subTest(tls=tls):
                salida = self.nghttp("-nv", self.url(tls, "/hola.txt")).decode()
                ajustes = re.search(r"recv SETTINGS frame <[^\n]*flags=0x00[^\n]*\n\s+\(niv=\d+\)\n((?:\s+\[.*\]\n)+)",
                                    salida)
                self.assertIsNotNone(ajustes, salida)
                self.assertIn("[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):7]", ajustes[1])
                self.assertIn("[SETTINGS_MAX_HEADER_LIST_SIZE(0x06):16384]", ajustes[1])
                self.assertIn("[SETTINGS_ENABLE_PUSH(0x02):0]", ajustes[1])
                self.assertIn(":status: 200", salida)
                # Windows of 1 KiB to 1 MiB (64 KiB is nghttp's own), opened as
                # nghttp reads: a stream whose window opens while its answer
                # waits for room must go on, whatever the size.
                for bits in (10, 14, 16, 20):
                    with self.subTest(ventana=1 << bits):
                        cuerpo = self.nghttp("-w", str(bits), self.url(tls, "/grande.bin"))
                        self.assertEqual(hashlib.sha256(cuerpo).hexdigest(), hashlib.sha256(self.grande).hexdigest())

    def test_muchos_flujos_en_una_conexion(self):
        for tls in (False, True):
            with self.subTest(tls=tls):
                hecho = subprocess.run(["h2load", "-n", "300", "-c", "1", "-m", "7", self.url(tls, "/hola.txt")],
                                       capture_output=True, text=True, timeout=60)
                self.assertIn("300 succeeded", hecho.stdout, hecho.stdout + hecho.stderr)
                self.assertIn("300 2xx", hecho.stdout)
        # More than the server takes at once, from a client that waits for
        # streams to close: every answer whole.
        rutas = ["/hola.txt", "/grande.bin", "/saludo.cgi", "/no-hay"] * 5
        respuestas = con_h2(self.puerto, rutas)
        for ruta, (estado, cuerpo) in zip(rutas, respuestas):
            self.assertEqual(estado, "404" if ruta == "/no-hay" else "200", ruta)
            if ruta == "/grande.bin":
                self.assertEqual(cuerpo, self.grande)

    def test_flujos_de_mas_rechazados(self):
        # Sent before the client could know the limit: the streams past it
        # are refused (the client may send them again), the rest answered.
        c = Marcos(self.puerto)
        self.addCleanup(c.cerrar)
        c.enviar(b"".join(c.cabeceras(campos_de_pedido("/lento.cgi"), 2 * i + 1) for i in range(12)))
        respuestas = [c.respuesta(2 * i + 1) for i in range(12)]
        self.assertEqual([(r.estado, r.reseteo) for r in respuestas].count(("200", None)), 7)
        self.assertEqual([r.reseteo for r in respuestas].count(REFUSED_STREAM), 5)
        c.pedir(101, "/hola.txt")
        self.assertEqual(c.respuesta(101).cuerpo, b"hola\n")


class SinHttp2(ConTls):
    """server.http2 = no, server.http2.claro by default (no)."""
    EXTRA = "server.http2 = no\n"

    def test_solo_http11(self):
        salida = self.curl("--http2", "-w", "\n%{http_version}", self.url(True, "/hola.txt"))
        self.assertEqual(salida, b"hola\n\n1.1")
        ctx = ssl.create_default_context(cafile=self.ca.ca)
        ctx.set_alpn_protocols(["h2", "http/1.1"])
        with ctx.wrap_socket(socket.create_connection(("127.0.0.1", self.puerto_tls), timeout=10),
                             server_hostname="127.0.0.1") as s:
            self.assertEqual(s.selected_alpn_protocol(), "http/1.1")
        # The preface on the plain port is a request of an HTTP version the
        # server does not take.
        respuesta = pedir(self.puerto, PREFACIO + marco(SETTINGS, 0, 0))
        self.assertTrue(respuesta.startswith(b"HTTP/1.1 505 "), respuesta[:200])


class Ataques(ServidorPorClase):
    """What a hostile client does over h2c: each attack costs its own
    connection only; the server answers the next client."""
    EXTRA = ("server.http2.claro = si\nserver.http2.flujos = 10\nserver.max.cabecera = 8192\n"
             "server.limite.modulos = 3\nserver.tiempo.espera = 30\nserver.archivo.grande = 65536\n"
             "server.estado = /estado\nserver.estado.desde = 127.0.0.1\n")

    @classmethod
    def preparar(cls, sitio):
        sitio.escribir("www/cgi-bin/marca.cgi", CGI_MARCA.format(dir=sitio.dir), modo=0o755)
        with open(os.path.join(sitio.raiz, "enorme.bin"), "wb") as f:
            f.truncate(8 << 20)

    def conectar(self, **kw):
        c = Marcos(self.puerto, **kw)
        self.addCleanup(c.cerrar)
        return c

    def sigue_sirviendo(self):
        c = self.conectar()
        c.pedir(1, "/hola.txt")
        r = c.respuesta(1)
        self.assertEqual((r.estado, r.cuerpo), ("200", b"hola\n"))

    def assertCalma(self, c):
        """The connection ends with GOAWAY ENHANCE_YOUR_CALM."""
        self.assertTrue(c.hasta_el_cierre(), "the connection stayed open")
        self.assertIsNotNone(c.goaway, "closed without GOAWAY")
        self.assertEqual(c.goaway[1], ENHANCE_YOUR_CALM)

    def test_reseteos_rapidos(self):
        c = self.conectar()
        for i in range(200):
            id = 2 * i + 1
            c.enviar(c.cabeceras(campos_de_pedido("/marca.cgi"), id) +
                     marco(RST_STREAM, 0, id, struct.pack(">I", CANCEL)))
            if c.cerrada:
                break
        self.assertCalma(c)
        time.sleep(1)
        # Streams reset at once never reach a worker; a few may have, before
        # the reset came in the next read.
        marcas = self.sitio.leer("marcas").count(b"x\n")
        self.assertLessEqual(marcas, 10)
        self.sigue_sirviendo()

    def test_inundacion_de_continuation(self):
        c = self.conectar().saludar()
        bloque = c.codificador.encode(campos_de_pedido("/hola.txt"))
        c.enviar(marco(HEADERS, END_STREAM, 1, bloque))
        # Each frame a new field, not indexed: ~1 KiB of the list a frame.
        for i in range(400):
            c.enviar(marco(CONTINUATION, 0, 1, literal(f"x-relleno-{i}", "r" * 1000)))
            c.recibir(0.001)
            if c.cerrada or c.goaway:
                break
        self.assertCalma(c)
        self.assertIsNone(c.flujos.get(1, Respuesta()).estado)
        self.sigue_sirviendo()

    def test_bomba_hpack(self):
        c = self.conectar()
        grande = ("x-bomba", "b" * 1000)  # under the framing's bound for one field
        # The field enters the dynamic table with a request that fits...
        c.enviar(c.cabeceras(campos_de_pedido("/hola.txt") + [grande], 1))
        self.assertEqual(c.respuesta(1).estado, "200")
        # ...then one byte names it again, a thousand times: 1 MB decoded.
        bloque = c.codificador.encode(campos_de_pedido("/hola.txt") + [grande] * 1000)
        self.assertLess(len(bloque), 1200)
        c.enviar(marco(HEADERS, END_HEADERS | END_STREAM, 3, bloque))
        self.assertCalma(c)
        self.assertIsNone(c.flujos.get(3, Respuesta()).estado)
        self.sigue_sirviendo()

    def test_inundaciones_de_control(self):
        casos = [
            ("PING", lambda i: marco(PING, 0, 0, struct.pack(">Q", i))),
            ("SETTINGS", lambda i: marco(SETTINGS, 0, 0)),
            ("WINDOW_UPDATE", lambda i: marco(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1))),
            ("PRIORITY", lambda i: marco(PRIORITY, 0, 2 * i + 101, struct.pack(">IB", 0, 15))),
            ("empty DATA", lambda i: marco(DATA, 0, 1)),
        ]
        for nombre, hacer in casos:
            with self.subTest(nombre):
                c = self.conectar()
                # A stream whose body never ends, for the empty DATA frames.
                c.enviar(c.cabeceras(campos_de_pedido("/eco.cgi", "POST"), 1, fin=False))
                for tanda in range(30):
                    c.enviar(b"".join(hacer(tanda * 100 + i) for i in range(100)))
                    c.recibir(0.01)
                    if c.cerrada:
                        break
                self.assertCalma(c)
        self.sigue_sirviendo()

    def test_campos_prohibidos_resetean_su_flujo(self):
        casos = [
            ("unknown pseudo-field", campos_de_pedido("/hola.txt") + [(":desconocido", "x")]),
            ("pseudo-field after a field", [(":method", "GET"), (":scheme", "http"), ("x-a", "1"),
                                            (":path", "/hola.txt"), (":authority", "127.0.0.1")]),
            ("no :path", [(":method", "GET"), (":scheme", "http"), (":authority", "127.0.0.1")]),
            ("two :method", campos_de_pedido("/hola.txt") + [(":method", "POST")]),
            ("upper-case name", campos_de_pedido("/hola.txt") + [("X-Mayuscula", "1")]),
            ("connection", campos_de_pedido("/hola.txt") + [("connection", "keep-alive")]),
            ("transfer-encoding", campos_de_pedido("/hola.txt") + [("transfer-encoding", "chunked")]),
            ("te other than trailers", campos_de_pedido("/hola.txt") + [("te", "gzip")]),
            ("a blank in :path", campos_de_pedido("/hola.txt HTTP/1.1\r\nX: y")),
            ("a blank in :authority", campos_de_pedido("/hola.txt")[:3] + [(":authority", "a b")]),
        ]
        c = self.conectar()
        for i, (nombre, campos) in enumerate(casos):
            with self.subTest(nombre):
                id = 4 * i + 1
                c.enviar(c.cabeceras(campos, id))
                r = c.respuesta(id)
                self.assertIsNotNone(r, "no answer")
                self.assertEqual((r.reseteo, r.estado), (PROTOCOL_ERROR, None))
                # The connection goes on: the next stream is answered.
                c.pedir(id + 2, "/hola.txt")
                r = c.respuesta(id + 2)
                self.assertEqual((r.estado, r.cuerpo), ("200", b"hola\n"))
        self.assertIsNone(c.goaway)

    def test_un_lector_sin_ventana_no_cuesta_memoria(self):
        def medir():
            estado = metricas(pedir(self.puerto, b"GET /estado HTTP/1.1\r\nHost: x\r\n\r\n").split(b"\r\n\r\n", 1)[1]
                              .decode())
            return estado[("zodere4_memory_in_use_bytes", "")], memoria_de(self.sitio.proceso.pid)

        gauge_antes, rss_antes = medir()
        lectores = []
        for _ in range(4):
            c = self.conectar(ventana=0)
            for i in range(10):
                c.pedir(2 * i + 1, "/enorme.bin")
            lectores.append(c)
        for c in lectores:
            self.assertTrue(c.hasta(lambda: len([r for r in c.flujos.values() if r.estado]) == 10),
                            "the heads did not come")
        time.sleep(0.5)
        # Forty answers of 8 MiB wait for a window that never opens.
        self.sigue_sirviendo()
        gauge, rss = medir()
        self.assertLess(gauge - gauge_antes, 8 << 20)
        self.assertLess(rss - rss_antes, 48 << 20)
        for c in lectores:
            self.assertEqual(sum(len(r.cuerpo) for r in c.flujos.values()), 0)
        # A window opened at last: the stream's answer comes whole.
        c = lectores[0]
        c.enviar(marco(WINDOW_UPDATE, 0, 1, struct.pack(">I", 0x7FFFFFFF)))
        r = c.respuesta(1, espera=60)
        self.assertEqual((r.estado, len(r.cuerpo), r.reseteo), ("200", 8 << 20, None))

    def test_limite_de_modulos_por_flujo(self):
        c = self.conectar()
        c.enviar(b"".join(c.cabeceras(campos_de_pedido("/app4.logoff", "POST"), 2 * i + 1) for i in range(8)))
        estados = [c.respuesta(2 * i + 1).estado for i in range(8)]
        self.assertEqual(estados.count("429"), 5, estados)
        self.sitio.registro_con(b'"POST /app4.logoff HTTP/2.0" 429 ')


class ColaCgi(unittest.TestCase):
    """One CGI worker: a stream reset while it waits for the worker never
    runs its program; one not reset runs once the worker is free."""

    def test_reseteado_en_la_cola_no_corre(self):
        sitio = Sitio("server.http2.claro = si\nserver.cgi.procesos = 1\n")
        self.addCleanup(sitio.limpiar)
        sitio.escribir("www/cgi-bin/marca.cgi", CGI_MARCA.format(dir=sitio.dir), modo=0o755)
        sitio.arrancar()
        c = Marcos(sitio.puerto)
        self.addCleanup(c.cerrar)
        c.pedir(1, "/lento.cgi")
        sitio.esperar_archivo("lento-empezo")
        c.pedir(3, "/marca.cgi")
        time.sleep(0.2)
        c.enviar(marco(RST_STREAM, 0, 3, struct.pack(">I", CANCEL)))
        self.assertEqual(c.respuesta(1).cuerpo, b"lento listo\n")
        c.pedir(5, "/saludo.cgi")
        self.assertEqual(c.respuesta(5).estado, "200")
        self.assertEqual(sitio.leer("marcas"), b"")
        # Not reset, the same program waits its turn and runs.
        c.pedir(7, "/lento.cgi")
        c.pedir(9, "/marca.cgi")
        self.assertEqual((c.respuesta(7).estado, c.respuesta(9).cuerpo), ("200", b"marca\n"))
        self.assertEqual(sitio.leer("marcas"), b"x\n")
        self.assertEqual(sitio.parar(), 0)


def memoria_de(pid):
    """Resident bytes of a process and its children."""
    total = 0
    pids = [pid] + [int(p) for p in subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True)
                    .stdout.split()]
    for p in pids:
        try:
            with open(f"/proc/{p}/status") as f:
                total += next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) * 1024
        except (OSError, StopIteration):
            pass
    return total


class Parada(unittest.TestCase):
    """SIGTERM and SIGHUP with a stream in flight: GOAWAY with its id, and
    its answer still whole; an idle connection says GOAWAY and closes."""
    EXTRA = "server.http2.claro = si\nserver.conexion.espera = 1\n"

    def setUp(self):
        self.sitio = Sitio(self.EXTRA)
        self.addCleanup(self.sitio.limpiar)
        self.sitio.escribir("www/cgi-bin/muy-lento.cgi", CGI_MUY_LENTO, modo=0o755)
        self.sitio.arrancar()

    def lento_en_vuelo(self):
        c = Marcos(self.sitio.puerto)
        self.addCleanup(c.cerrar)
        c.pedir(1, "/hola.txt")
        self.assertEqual(c.respuesta(1).cuerpo, b"hola\n")
        c.pedir(3, "/lento.cgi")
        self.sitio.esperar_archivo("lento-empezo")
        return c

    def despedida(self, c):
        self.assertTrue(c.hasta(lambda: c.goaway is not None, espera=10), "no GOAWAY")
        self.assertEqual(c.goaway, (3, NO_ERROR))
        r = c.respuesta(3)
        self.assertEqual((r.estado, r.cuerpo, r.reseteo), ("200", b"lento listo\n", None))
        self.assertTrue(c.hasta_el_cierre())

    def test_sigterm(self):
        c = self.lento_en_vuelo()
        self.sitio.proceso.send_signal(signal.SIGTERM)
        self.despedida(c)
        self.assertEqual(self.sitio.parar(), 0)

    def test_sighup(self):
        c = self.lento_en_vuelo()
        self.sitio.proceso.send_signal(signal.SIGHUP)
        self.despedida(c)
        # The reloaded server serves the next connection.
        self.assertEqual(con_h2(self.sitio.puerto, ["/hola.txt"]), [("200", b"hola\n")])
        self.assertEqual(self.sitio.parar(), 0)

    def test_conexion_ociosa(self):
        c = Marcos(self.sitio.puerto)
        self.addCleanup(c.cerrar)
        # An open stream keeps it open past server.conexion.espera...
        c.pedir(1, "/muy-lento.cgi")
        r = c.respuesta(1)
        self.assertEqual((r.estado, r.cuerpo), ("200", b"muy lento\n"))
        self.assertIsNone(c.goaway)
        # ...then, idle, it ends.
        inicio = time.monotonic()
        self.assertTrue(c.hasta_el_cierre(espera=15))
        self.assertEqual(c.goaway, (1, NO_ERROR))
        self.assertGreater(time.monotonic() - inicio, 0.5)


if __name__ == "__main__":
    unittest.main()
