"""Operating the server: the PROXY header of a trusted balancer, the status
endpoint in the Prometheus text format, and two instances behind HAProxy."""
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from sitio import (ServidorPorClase, Sitio, abrir, esperar, leer_todo, pedir, puerto_libre, separar)

# Prints who the server says the client is.
CGI_QUIEN = """#!/bin/sh
printf 'Content-Type: text/plain\\r\\n\\r\\n%s %s\\n' "$REMOTE_ADDR" "$REMOTE_PORT"
"""

# Holds its worker until the test lets it go (bounded at 20 s).
CGI_RETENIDO = """#!/bin/sh
: > {dir}/retenido-$$
i=0
while [ ! -e {dir}/soltar ] && [ $i -lt 200 ]; do /bin/sleep 0.1; i=$((i+1)); done
printf 'Content-Type: text/plain\\r\\n\\r\\nsoltado\\n'
"""

FIRMA_V2 = b"\r\n\r\n\0\r\nQUIT\n"
GET_QUIEN = b"GET /quien.cgi HTTP/1.1\r\nHost: x\r\n\r\n"


def proxy_v2(origen, destino, puerto_origen, puerto_destino, orden=0x21):
    v6 = ":" in origen
    familia = socket.AF_INET6 if v6 else socket.AF_INET
    direcciones = (socket.inet_pton(familia, origen) + socket.inet_pton(familia, destino)
                   + struct.pack("!HH", puerto_origen, puerto_destino))
    return FIRMA_V2 + bytes([orden, 0x21 if v6 else 0x11]) + struct.pack("!H", len(direcciones)) + direcciones


def conectar_desde(origen, puerto, espera=5.0):
    """A connection to the server from the loopback address `origen`."""
    s = socket.socket()
    s.settimeout(espera)
    s.bind((origen, 0))
    s.connect(("127.0.0.1", puerto))
    return s


def pedir_desde(origen, puerto, datos, espera=5.0):
    s = conectar_desde(origen, puerto, espera)
    s.sendall(datos)
    try:
        return leer_todo(s)
    except ConnectionResetError:
        s.close()
        return b""


class Proxy(ServidorPorClase):
    """127.0.0.1 is the trusted balancer; 127.0.0.2 any other client."""
    EXTRA = ("server.proxy.desde = 127.0.0.1 10.9.9.0/24\nserver.cgi.estandar = si\n"
             "server.max.conexiones.ip = 2\n")

    @classmethod
    def preparar(cls, sitio):
        sitio.escribir("www/cgi-bin/quien.cgi", CGI_QUIEN, modo=0o755)

    def test_cabeceras_buenas_dan_la_direccion_del_cliente(self):
        casos = [
            ("v1 TCP4", b"PROXY TCP4 203.0.113.7 127.0.0.1 40001 80\r\n", "203.0.113.7", "40001"),
            ("v1 TCP6", b"PROXY TCP6 2001:db8::7 ::1 40002 80\r\n", "2001:db8::7", "40002"),
            ("v2 TCP4", proxy_v2("198.51.100.8", "127.0.0.1", 40003, 80), "198.51.100.8", "40003"),
            ("v2 TCP6", proxy_v2("2001:db8::8", "::1", 40004, 80), "2001:db8::8", "40004"),
        ]
        for nombre, cabecera, direccion, puerto in casos:
            with self.subTest(nombre):
                estado, _, cuerpo = separar(pedir(self.puerto, cabecera + GET_QUIEN))
                self.assertEqual(estado, "HTTP/1.1 200 OK")
                self.assertEqual(cuerpo, f"{direccion} {puerto}\n".encode())
                self.sitio.registro_con(f"\n{direccion} - - [".encode())

    def test_cabecera_en_trozos_y_local(self):
        # Cut inside the header and inside the request: still one request.
        s = abrir(self.puerto, b"PROXY TCP4 203.0.113.9 127.")
        time.sleep(0.1)
        s.sendall(b"0.0.1 40009 80\r\nGET /quien.cgi HT")
        time.sleep(0.1)
        s.sendall(b"TP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(leer_todo(s).endswith(b"\r\n\r\n203.0.113.9 40009\n"))
        # LOCAL: the balancer speaks for itself (its health checks).
        respuesta = pedir(self.puerto, proxy_v2("192.0.2.1", "192.0.2.2", 1, 2, orden=0x20)
                          + b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(respuesta.endswith(b"\r\n\r\nhola\n"))

    def test_se_corta_sin_respuesta(self):
        # Each ends the connection with no answer and one trace line.
        casos = [
            ("v1 from an untrusted address", "127.0.0.2", b"PROXY TCP4 203.0.113.7 127.0.0.1 1 80\r\n" + GET_QUIEN,
             "PROXY header from an address not in server.proxy.desde"),
            ("v2 from an untrusted address", "127.0.0.2", proxy_v2("203.0.113.7", "127.0.0.1", 1, 80) + GET_QUIEN,
             "PROXY header from an address not in server.proxy.desde"),
            ("plain HTTP from the balancer", "127.0.0.1", GET_QUIEN, "no PROXY header"),
            ("v1 bad address", "127.0.0.1", b"PROXY TCP4 203.0.113 127.0.0.1 1 80\r\n" + GET_QUIEN, "malformed"),
            ("v1 port out of range", "127.0.0.1", b"PROXY TCP4 203.0.113.7 127.0.0.1 70000 80\r\n" + GET_QUIEN,
             "malformed"),
            ("v1 line without CR", "127.0.0.1", b"PROXY TCP4 203.0.113.7 127.0.0.1 1 80\n" + GET_QUIEN, "malformed"),
            ("v1 line too long", "127.0.0.1", b"PROXY TCP4 " + b"1" * 120 + b"\r\n" + GET_QUIEN, "malformed"),
            ("v2 version 3", "127.0.0.1", FIRMA_V2 + b"\x31\x11\x00\x0c" + bytes(12) + GET_QUIEN, "malformed"),
            ("v2 too short for TCP6", "127.0.0.1", FIRMA_V2 + b"\x21\x21\x00\x0c" + bytes(12) + GET_QUIEN, "malformed"),
        ]
        for nombre, origen, datos, motivo in casos:
            with self.subTest(nombre):
                linea = f"proxy: {origen}: {motivo}".encode()
                antes = self.sitio.leer("traza.log").count(linea)
                self.assertEqual(pedir_desde(origen, self.puerto, datos), b"")
                esperar(lambda: self.sitio.leer("traza.log").count(linea) == antes + 1, que=f"one line {linea!r}")
        # A client that is not a balancer is served as ever.
        estado, _, cuerpo = separar(pedir_desde("127.0.0.2", self.puerto, GET_QUIEN))
        self.assertEqual(estado, "HTTP/1.1 200 OK")
        self.assertTrue(cuerpo.startswith(b"127.0.0.2 "))

    def test_cabecera_que_no_llega_a_tiempo(self):
        s = conectar_desde("127.0.0.1", self.puerto, espera=10)
        s.sendall(b"PROXY TCP4 203.0.113.7")
        self.assertEqual(leer_todo(s), b"")
        self.sitio.traza_con(b"proxy: 127.0.0.1: no whole PROXY header within server.tiempo.espera")

    def test_limite_por_direccion_es_el_del_cliente(self):
        # Five connections from the balancer at once, more than the two one
        # address may hold: the limit is each client's.
        cabecera = lambda n: b"PROXY TCP4 10.1.1.%d 127.0.0.1 5000 80\r\n" % n
        abiertas = [abrir(self.puerto, cabecera(n) + b"GET /hola.txt HTTP/1.1\r\n") for n in range(1, 6)]
        # A third of one client's own, while its two are open, gets the 503.
        abiertas += [abrir(self.puerto, cabecera(1) + b"GET /hola.txt HTTP/1.1\r\n")]
        tercera = pedir(self.puerto, cabecera(1) + b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(tercera.startswith(b"HTTP/1.1 503 "), tercera[:80])
        self.assertIn(b"Retry-After: 1\r\n", tercera)
        for s in abiertas:
            s.sendall(b"Host: x\r\n\r\n")
        for s in abiertas:
            self.assertTrue(leer_todo(s).endswith(b"hola\n"))


class ProxyPersistente(unittest.TestCase):
    """A balancer keeps its idle connections to reuse them: at a client's
    share, its oldest idle one makes room, as for a direct client."""

    def test_una_ociosa_del_cliente_deja_sitio(self):
        sitio = Sitio("server.proxy.desde = 127.0.0.1\nserver.max.conexiones.ip = 2\n"
                      "server.conexion.persistente = si\n").arrancar()
        try:
            pedido = b"PROXY TCP4 10.1.1.1 127.0.0.1 5000 80\r\nGET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n"
            ociosas = []
            for _ in range(2):
                s = abrir(sitio.puerto, pedido, espera=10)
                recibido = b""
                while not recibido.endswith(b"hola\n"):
                    recibido += s.recv(4096)
                ociosas.append(s)
            tercera = pedir(sitio.puerto, pedido.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))
            self.assertTrue(tercera.startswith(b"HTTP/1.1 200 OK\r\n"), tercera[:80])
            # The oldest went without a word; the other is still kept.
            self.assertEqual(leer_todo(ociosas[0]), b"")
            ociosas[1].sendall(b"GET /hola.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            respuesta = leer_todo(ociosas[1])
            self.assertTrue(respuesta.endswith(b"hola\n"), (respuesta, sitio.leer("accesos.log"), sitio.errores()))
        finally:
            self.assertEqual(sitio.parar(), 0, sitio.errores())
            sitio.limpiar()


class ChequeoDeOrigen(unittest.TestCase):
    """Bad lists and paths refuse the start, each named; -t says the same."""

    def test_valores_malos(self):
        sitio = Sitio("server.proxy.desde = 127.0.0.1 10.0.0.0/33\nserver.estado = estado\n"
                      "server.estado.desde = ::1 localhost\n")
        try:
            sitio.escribir("sitio.conf", sitio.ajustes(puerto_libre()))
            hecho = subprocess.run([os.environ["ZODERE4_SERVER"], "-t", "-c", os.path.join(sitio.dir, "sitio")],
                                   capture_output=True, text=True, timeout=30)
            self.assertEqual(hecho.returncode, 1)
            for texto in ("server.proxy.desde: '10.0.0.0/33'", "server.estado must be a path",
                          "server.estado.desde: 'localhost'"):
                self.assertIn(texto, hecho.stderr)
        finally:
            sitio.limpiar()


def metricas(texto):
    """{(name, frozenset of label pairs): value} of a page in the text format."""
    valores = {}
    for linea in texto.splitlines():
        if not linea or linea.startswith("#"):
            continue
        m = re.match(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$', linea)
        assert m, linea
        etiquetas = frozenset(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(2) or ""))
        valores[(m.group(1), etiquetas)] = float(m.group(3))
    return valores


def valor(valores, nombre, **etiquetas):
    return valores.get((nombre, frozenset(etiquetas.items())), 0.0)


class Estado(ServidorPorClase):
    """server.estado answers loopback clients from the loop itself."""
    EXTRA = "server.estado = /estado\nserver.estado.desde = 127.0.0.1\nserver.cgi.procesos = 8\n"
    MODULO = True

    @classmethod
    def preparar(cls, sitio):
        sitio.escribir("www/grande.bin", os.urandom(200 * 1024))
        sitio.escribir("www/cgi-bin/retenido.cgi", CGI_RETENIDO.format(dir=sitio.dir), modo=0o755)

    def pagina(self, origen="127.0.0.1"):
        respuesta = pedir_desde(origen, self.puerto, b"GET /estado HTTP/1.1\r\nHost: x\r\n\r\n")
        estado, cabeceras, cuerpo = separar(respuesta)
        self.assertEqual(estado, "HTTP/1.1 200 OK")
        self.assertIn(("Content-Type", "text/plain; version=0.0.4; charset=utf-8"), cabeceras)
        return cuerpo.decode()

    def test_cada_camino_mueve_sus_contadores(self):
        antes = metricas(self.pagina())
        caminos = [
            ("static", b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n", "200", 5),
            ("file", b"GET /grande.bin HTTP/1.1\r\nHost: x\r\n\r\n", "200", 200 * 1024),
            ("cgi", b"GET /saludo.cgi HTTP/1.1\r\nHost: x\r\n\r\n", "200", 1),
            ("module", b"GET /prueba HTTP/1.1\r\nHost: x\r\n\r\n", "200", 1),
            ("host", b"GET / HTTP/1.1\r\n\r\n", "400", 1),
            ("static", b"GET /no-hay.txt HTTP/1.1\r\nHost: x\r\n\r\n", "404", 1),
        ]
        for via, pedido, codigo, _ in caminos:
            self.assertTrue(pedir(self.puerto, pedido).startswith(f"HTTP/1.1 {codigo} ".encode()), (via, codigo))
        despues = metricas(self.pagina())
        for via, _, codigo, bytes_minimos in caminos:
            with self.subTest(via=via, code=codigo):
                mas = lambda nombre, **e: valor(despues, nombre, **e) - valor(antes, nombre, **e)
                self.assertEqual(mas("zodere4_requests_total", road=via, code=codigo),
                                 sum(1 for c in caminos if c[0] == via and c[2] == codigo))
                self.assertGreaterEqual(mas("zodere4_response_body_bytes_total", road=via), bytes_minimos)
                self.assertGreaterEqual(mas("zodere4_request_duration_seconds_count", road=via), 1)
                self.assertEqual(mas("zodere4_request_duration_seconds_bucket", road=via, le="+Inf"),
                                 mas("zodere4_request_duration_seconds_count", road=via))
        mas = lambda nombre, **e: valor(despues, nombre, **e) - valor(antes, nombre, **e)
        # The page before counts itself once it is answered.
        self.assertEqual(mas("zodere4_connections_accepted_total"), len(caminos) + 1)
        self.assertEqual(mas("zodere4_cgi_runs_total"), 1)
        self.assertEqual(mas("zodere4_module_calls_total", module="prueba"), 1)
        self.assertEqual(valor(despues, "zodere4_cgi_workers"), 8)
        self.assertGreaterEqual(valor(despues, "zodere4_connections_open"), 1)

    def test_todas_las_familias_y_promtool(self):
        pedir(self.puerto, b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        texto = self.pagina()
        familias = set(re.findall(r"^# TYPE (\S+) ", texto, re.M))
        for nombre in ("zodere4_build_info", "zodere4_start_time_seconds", "zodere4_requests_total",
                       "zodere4_response_body_bytes_total", "zodere4_request_duration_seconds",
                       "zodere4_connections_open", "zodere4_connections_accepted_total",
                       "zodere4_connections_refused_total", "zodere4_cgi_workers_busy", "zodere4_cgi_queue_length",
                       "zodere4_cgi_runs_total", "zodere4_cgi_timeouts_total", "zodere4_cgi_bad_gateway_total",
                       "zodere4_processes_replaced_total", "zodere4_module_calls_total",
                       "zodere4_module_rate_limited_total", "zodere4_memory_budget_bytes",
                       "zodere4_memory_in_use_bytes"):
            self.assertIn(nombre, familias)
        valores = metricas(texto)
        self.assertTrue(any(n == "zodere4_build_info" and v == 1 for (n, _), v in valores.items()))
        self.assertLessEqual(abs(valor(valores, "zodere4_start_time_seconds") - time.time()), 3600)
        self.assertEqual(valor(valores, "zodere4_memory_budget_bytes"), 256 << 20)
        for razon in ("limit", "address", "memory"):
            self.assertIn(("zodere4_connections_refused_total", frozenset({("reason", razon)})), valores)
        hecho = subprocess.run(["promtool", "check", "metrics"], input=texto, capture_output=True, text=True,
                               timeout=30)
        self.assertEqual((hecho.returncode, hecho.stdout, hecho.stderr), (0, "", ""))
        # HEAD: the same head, no page.
        cabeza = pedir(self.puerto, b"HEAD /estado HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(cabeza.startswith(b"HTTP/1.1 200 ") and cabeza.endswith(b"\r\n\r\n"))

    def test_fuera_de_la_lista_no_existe(self):
        estado, _, cuerpo = separar(pedir_desde("127.0.0.2", self.puerto, b"GET /estado HTTP/1.1\r\nHost: x\r\n\r\n"))
        self.assertEqual((estado, cuerpo), ("HTTP/1.1 404 Archivo no encontrado", b"<p>no esta</p>\n"))

    def test_responde_con_ocho_cgi_ocupando_los_trabajadores(self):
        retenidos = [abrir(self.puerto, b"GET /retenido.cgi HTTP/1.1\r\nHost: x\r\n\r\n") for _ in range(9)]
        try:
            esperar(lambda: len([n for n in os.listdir(self.sitio.dir) if n.startswith("retenido-")]) == 8,
                    que="eight programs holding the workers")
            esperar(lambda: valor(metricas(self.pagina()), "zodere4_cgi_queue_length") == 1, que="one queued")
            valores = metricas(self.pagina())
            self.assertEqual(valor(valores, "zodere4_cgi_workers_busy"), 8)
            self.assertGreaterEqual(valor(valores, "zodere4_connections_open"), 10)
        finally:
            self.sitio.escribir("soltar", "")
        for s in retenidos:
            self.assertTrue(leer_todo(s).endswith(b"soltado\n"))


# The shipped example's settings for a test on loopback ports: the same
# balance, checks, retries and PROXY header, other addresses and times.
HAPROXY_CFG = """global
    maxconn 200
    pidfile {dir}/haproxy.pid

defaults
    mode http
    timeout connect 2s
    timeout client 30s
    timeout server 30s
    timeout http-keep-alive 2s
    retries 3
    option redispatch 1
    retry-on conn-failure empty-response response-timeout

frontend web
    bind 127.0.0.1:{puerto}
    default_backend zodere4

backend zodere4
    balance source
    hash-type consistent
    option httpchk
    http-check send meth GET uri /hola.txt ver HTTP/1.1 hdr Host localhost
    http-check expect status 200
    default-server send-proxy-v2 check inter 200ms fall 1 rise 2
{servidores}
"""


@unittest.skipUnless(shutil.which("haproxy"), "haproxy is not installed")
class Balanceo(unittest.TestCase):
    """Two instances behind HAProxy, each with its own login sessions."""
    EXTRA = ("server.proxy.desde = 127.0.0.1\nserver.cgi.estandar = si\n"
             "server.conexion.persistente = si\nserver.limite.modulos = 0\n")

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zodere4-balanceo-")
        self.sitios = []
        for _ in range(2):
            sitio = Sitio(self.EXTRA, cuentas="ana")
            sitio.escribir("www/cgi-bin/quien.cgi", CGI_QUIEN, modo=0o755)
            self.sitios.append(sitio.arrancar())
        # The second account file takes the first one's password.
        shutil.copy(os.path.join(self.sitios[0].dir, "cuentas"), os.path.join(self.sitios[1].dir, "cuentas"))
        self.sitios[1].parar()
        self.relanzar(self.sitios[1])
        self.puerto = puerto_libre()
        servidores = "\n".join(f"    server z{i} 127.0.0.1:{s.puerto}" for i, s in enumerate(self.sitios))
        cfg = os.path.join(self.dir, "haproxy.cfg")
        with open(cfg, "w") as f:
            f.write(HAPROXY_CFG.format(dir=self.dir, puerto=self.puerto, servidores=servidores))
        self.salida = open(os.path.join(self.dir, "haproxy.err"), "w+")
        self.haproxy = subprocess.Popen(["haproxy", "-db", "-f", cfg], stdout=self.salida, stderr=self.salida)
        esperar(lambda: self.get("/hola.txt")[0] == "HTTP/1.1 200 OK", que="haproxy serving")

    def tearDown(self):
        self.haproxy.terminate()
        try:
            self.haproxy.wait(10)
        except subprocess.TimeoutExpired:
            self.haproxy.kill()
            self.haproxy.wait()
        self.salida.close()
        for sitio in self.sitios:
            rc = sitio.parar()
            errores = sitio.errores()
            sitio.limpiar()
            self.assertEqual(rc, 0, errores)
        shutil.rmtree(self.dir, ignore_errors=True)

    def relanzar(self, sitio):
        """The instance again, on its port and settings."""
        sitio.salida = open(os.path.join(sitio.dir, "stderr.txt"), "a+")
        sitio.proceso = subprocess.Popen([os.environ["ZODERE4_SERVER"], "-c", os.path.join(sitio.dir, "sitio")],
                                         stdout=subprocess.DEVNULL, stderr=sitio.salida)
        self.assertTrue(sitio.esperar_puerto(), sitio.errores())

    def pedir(self, metodo, recurso, cuerpo=b""):
        """One request through the balancer, from 127.0.0.2; (status line, body) or (error, b"")."""
        try:
            s = conectar_desde("127.0.0.2", self.puerto, espera=10)
            s.sendall(f"{metodo} {recurso} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                      f"Content-Length: {len(cuerpo)}\r\n\r\n".encode() + cuerpo)
            estado, _, resto = separar(leer_todo(s))
            return estado, resto
        except OSError as error:
            return repr(error), b""

    def get(self, recurso):
        return self.pedir("GET", recurso)

    def test_sesion_y_direccion_del_cliente(self):
        estado, cuerpo = self.get("/quien.cgi")
        self.assertEqual(estado, "HTTP/1.1 200 OK")
        self.assertTrue(cuerpo.startswith(b"127.0.0.2 "), cuerpo)
        # Logins and logoffs of one client reach the instance that holds its session.
        for _ in range(3):
            estado, cuerpo = self.pedir("POST", "/app4.login", f"login=ana&clave={self.sitios[0].clave}".encode())
            m = re.match(rb'^\{"ret":0,"sid":(\d+),', cuerpo)
            self.assertTrue(m, (estado, cuerpo))
            estado, cuerpo = self.pedir("POST", "/app4.logoff", b"sid=" + m.group(1))
            self.assertEqual(cuerpo, b'{"ret":0}\0')
        esperar(lambda: any(b"\n127.0.0.2 - - [" in b"\n" + s.leer("accesos.log") for s in self.sitios),
                que="the client's address in an access log")

    def test_parar_y_arrancar_una_instancia_sin_fallos(self):
        fallos, hechas = [], [0]
        parar = threading.Event()

        def cliente():
            # Bounded in count and time.
            limite = time.monotonic() + 60
            while not parar.is_set() and hechas[0] < 5000 and time.monotonic() < limite:
                estado, cuerpo = self.get("/hola.txt")
                hechas[0] += 1
                if estado != "HTTP/1.1 200 OK" or cuerpo != b"hola\n":
                    fallos.append((estado, cuerpo[:80]))

        hilos = [threading.Thread(target=cliente) for _ in range(4)]
        for h in hilos:
            h.start()
        try:
            # Whichever instance this client's hash picks, each goes down once.
            for sitio in self.sitios:
                time.sleep(0.5)
                self.assertEqual(sitio.parar(signal.SIGTERM), 0)
                time.sleep(1)
                self.relanzar(sitio)
                # Back in the farm once its checks pass.
                time.sleep(1)
        finally:
            parar.set()
            for h in hilos:
                h.join(90)
        self.assertGreater(hechas[0], 20)
        self.assertEqual(fallos, [])


if __name__ == "__main__":
    unittest.main()
