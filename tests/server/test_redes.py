"""Black-box tests of zodere4-server with several connection loops: a
supervisor forks the loops, each accepts on the same port; CGI workers and
module processes are shared, and so are the per-address limits.  Which loop
took a connection is read from /proc (the loop holding its socket)."""
import collections
import hashlib
import os
import re
import signal
import socket
import threading
import time
import unittest

from test_operacion import metricas, valor
from sitio import (ServidorPorClase, Sitio, abrir, descriptores, esperar, leer_todo, pedir, procesos_del_sistema,
                   separar)

BUCLES = 4
RED = f"server.procesos.red = {BUCLES}\n"
NOMBRE_BUCLE = "zodere4-red"

# A head cut before its end: the connection stays with its loop, counted
# against its address, until the rest comes.
PARCIAL = b"GET /hola.txt HTTP/1.1\r\n"
RESTO = b"Host: x\r\n\r\n"

FECHA = r"\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0000\]"
LINEA_DE_ACCESO = re.compile(r'^127\.0\.0\.1 - - ' + FECHA + r' "((?:[^"\\]|\\.)*)" \d{3} (?:\d+|-)$')


def procesos():
    """{pid: (parent pid, name)} of every live process."""
    return {p: (padre, n) for p, (padre, n, estado) in procesos_del_sistema().items() if estado != "Z"}


def hijos(pid):
    """{pid: name} of the live direct children of a process."""
    return {p: n for p, (padre, n) in procesos().items() if padre == pid}


def descendientes(pid):
    """{pid: name} of every live process under `pid`."""
    todos = procesos()
    r, pendientes = {}, [pid]
    while pendientes:
        padre = pendientes.pop()
        for p, (pp, n) in todos.items():
            if pp == padre and p not in r:
                r[p] = n
                pendientes.append(p)
    return r


def vivo(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(") ", 1)[1][0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def conexiones(puerto, pids):
    """{client port: {pid...}} of the server's accepted connections on
    `puerto` that these processes hold."""
    inodos = {}
    for tabla in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(tabla) as f:
                lineas = f.read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for linea in lineas:
            campos = linea.split()
            local = int(campos[1].rsplit(":", 1)[1], 16)
            remoto = int(campos[2].rsplit(":", 1)[1], 16)
            # The server's side: our port is its remote one (0 for the listener).
            if local == puerto and remoto != 0 and campos[9] != "0":
                inodos[f"socket:[{campos[9]}]"] = remoto
    r = collections.defaultdict(set)
    for pid in pids:
        for destino in descriptores(pid).values():
            if destino in inodos:
                r[inodos[destino]].add(pid)
    return r


def terminar(s, resto):
    """Sends the rest of a request and reads to the close; b"" when the
    connection was cut."""
    try:
        s.sendall(resto)
        return leer_todo(s)
    except OSError:
        s.close()
        return b""


class ConRed:
    """Helpers on self.sitio, a server with BUCLES connection loops."""

    @property
    def supervisor(self):
        return self.sitio.proceso.pid

    def red(self):
        return [p for p, n in hijos(self.supervisor).items() if n == NOMBRE_BUCLE]

    def trabajadores(self):
        return [p for p, n in hijos(self.supervisor).items() if n == "zodere4-cgi"]

    def esperar_bucles(self):
        """The loops, once there are BUCLES of them (they are forked and named
        after the port listens)."""
        esperar(lambda: len(self.red()) == BUCLES, espera=10, que=f"{BUCLES} {NOMBRE_BUCLE} children")
        return self.red()

    def esperar_sin_conexiones(self):
        """Until the server holds none of the earlier connections (the port
        probe's too): each counts against its address while it is held."""
        esperar(lambda: not conexiones(self.sitio.puerto, self.red() + [self.supervisor]),
                que="the earlier connections closed")

    def abrir_tomadas(self, pedido, cuantas):
        """`cuantas` connections that sent `pedido`, each once a loop holds
        it: [(socket, loop pid)]."""
        abiertas = [abrir(self.sitio.puerto, pedido) for _ in range(cuantas)]
        puertos = [s.getsockname()[1] for s in abiertas]
        duenos = {}

        def tomadas():
            duenos.update(conexiones(self.sitio.puerto, self.red()))
            return all(p in duenos for p in puertos)

        esperar(tomadas, que=f"{cuantas} connections taken by a loop")
        for p in puertos:
            self.assertEqual(len(duenos[p]), 1, f"connection {p} held by {duenos[p]}")
        return [(s, next(iter(duenos[p]))) for s, p in zip(abiertas, puertos)]

    def una_en_cada_bucle(self, pedido, tope=64):
        """abrir_tomadas until every loop holds at least one (at most `tope`)."""
        bucles = set(self.esperar_bucles())
        tenidas = []
        while {b for _, b in tenidas} != bucles and len(tenidas) < tope:
            tenidas += self.abrir_tomadas(pedido, 8)
        self.assertEqual({b for _, b in tenidas}, bucles, "a loop took none of the connections")
        return tenidas

    def abrir_fuera_de(self, pedido, bucle, intentos=32):
        """A connection that sent `pedido`, held by a loop other than `bucle`."""
        for _ in range(intentos):
            (s, otro), = self.abrir_tomadas(pedido, 1)
            if otro != bucle:
                return s, otro
            s.close()
        self.fail(f"{intentos} connections all taken by loop {bucle}")


class Reparto(ConRed, ServidorPorClase):
    """Four loops under a supervisor share the workers, the module processes
    and the login sessions; the supervisor itself serves nothing."""
    EXTRA = RED + ("server.max.conexiones.ip = 100\nserver.limite.modulos = 0\nserver.tiempo.espera = 20\n"
                   "server.cgi.procesos = 4\nserver.estado = /estado\nserver.estado.desde = 127.0.0.1\n")
    MODULO = True
    CUENTAS = "ana"

    def test_procesos_del_servidor(self):
        self.assertEqual(len(self.esperar_bucles()), BUCLES)

        def nombres():
            return collections.Counter(descendientes(self.supervisor).values())

        # app4 and prueba: one process each, whatever the number of loops;
        # and one pool of workers.
        esperar(lambda: (nombres()["zodere4-modulo"], nombres()["zodere4-cgi"]) == (2, 4),
                que="two module processes and four workers")
        self.assertEqual(nombres()[NOMBRE_BUCLE], BUCLES)
        # Every connection is held by a loop, none by the supervisor.
        tenidas = self.una_en_cada_bucle(PARCIAL)
        self.assertEqual(dict(conexiones(self.puerto, [self.supervisor])), {})
        for s, _ in tenidas:
            self.assertTrue(terminar(s, RESTO).endswith(b"\r\n\r\nhola\n"))

    GRANDE = os.urandom(3 * 1024 * 1024 + 17)

    @classmethod
    def preparar(cls, sitio):
        sitio.escribir("www/grande.bin", cls.GRANDE)

    def test_un_archivo_grande_a_varios_clientes_a_la_vez(self):
        # With several loops large files go out copied through one buffer
        # of the loop's: clients at once, slow ones among them, each get
        # every byte of theirs.
        self.esperar_bucles()
        pedido = b"GET /grande.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        lentos = [abrir(self.puerto, pedido, recibir=4096) for _ in range(4)]
        cuerpos = [None] * 8

        def cliente(i):
            cuerpos[i] = separar(leer_todo(abrir(self.puerto, pedido)))[2]

        hilos = [threading.Thread(target=cliente, args=(i,)) for i in range(8)]
        for h in hilos:
            h.start()
        primeros = [s.recv(1000) for s in lentos]
        time.sleep(0.2)
        for h in hilos:
            h.join(60)
        cuerpos += [separar(p + leer_todo(s))[2] for p, s in zip(primeros, lentos)]
        for i, cuerpo in enumerate(cuerpos):
            with self.subTest(i=i):
                self.assertTrue(cuerpo == self.GRANDE, f"{len(cuerpo or b'')} bytes, not the file's")

    def test_sesenta_y_cuatro_clientes_a_la_vez(self):
        self.esperar_bucles()
        barrera = threading.Barrier(64, timeout=30)
        respuestas = [None] * 64

        def cliente(i):
            recurso = "/hola.txt" if i % 2 else f"/saludo.cgi?nombre=n{i}"
            try:
                barrera.wait()
                respuestas[i] = separar(pedir(self.puerto, f"GET {recurso} HTTP/1.1\r\nHost: x\r\n\r\n".encode(),
                                              espera=30))
            except (OSError, threading.BrokenBarrierError) as error:
                respuestas[i] = (repr(error), [], b"")

        hilos = [threading.Thread(target=cliente, args=(i,)) for i in range(64)]
        for h in hilos:
            h.start()
        for h in hilos:
            h.join(60)
        for i, (estado, _, cuerpo) in enumerate(respuestas):
            with self.subTest(i=i):
                self.assertEqual(estado, "HTTP/1.1 200 OK")
                if i % 2:
                    self.assertEqual(cuerpo, b"hola\n")
                else:
                    self.assertIn(f'<h1 id="saludo">Hola, n{i}!</h1>'.encode(), cuerpo)

    def test_un_solo_proceso_por_modulo(self):
        # One process counts the calls of every loop: no number comes twice.
        tenidas = self.una_en_cada_bucle(b"GET /prueba HTTP/1.1\r\n")
        cuentas = []
        for s, _ in tenidas:
            cuerpo = separar(terminar(s, RESTO))[2]
            m = re.match(rb"^prueba (\d+) GET /prueba largo=0\n$", cuerpo)
            self.assertTrue(m, cuerpo)
            cuentas.append(int(m.group(1)))
        self.assertEqual(len(set(cuentas)), len(cuentas), cuentas)

    def test_sesion_de_un_bucle_vale_en_otro(self):
        self.esperar_bucles()
        login = f"login=ana&clave={self.sitio.clave}".encode()
        for vuelta in range(12):
            with self.subTest(vuelta=vuelta):
                (s, bucle), = self.abrir_tomadas(b"POST /app4.login HTTP/1.1\r\n", 1)
                cuerpo = separar(terminar(s, b"Host: x\r\nContent-Length: %d\r\n\r\n" % len(login) + login))[2]
                m = re.match(rb'^\{"ret":0,"sid":(\d+),', cuerpo)
                self.assertTrue(m, cuerpo)
                sid = b"sid=" + m.group(1)
                s, _ = self.abrir_fuera_de(b"POST /app4.logoff HTTP/1.1\r\n", bucle)
                cuerpo = separar(terminar(s, b"Host: x\r\nContent-Length: %d\r\n\r\n" % len(sid) + sid))[2]
                self.assertEqual(cuerpo, b'{"ret":0}\0')

    def test_la_pagina_de_estado_es_del_servidor_entero(self):
        tenidas = self.una_en_cada_bucle(PARCIAL)
        for s, _ in tenidas:
            terminar(s, RESTO)
        # Each loop publishes its counters ten times a second.
        time.sleep(0.3)
        previas = 0.0
        for s, bucle in self.una_en_cada_bucle(b"GET /estado HTTP/1.1\r\n"):
            with self.subTest(bucle=bucle):
                v = metricas(separar(terminar(s, RESTO))[2].decode())
                estaticas = valor(v, "zodere4_requests_total", road="static", code="200")
                # Whichever loop answers counts what every loop answered,
                # and a later page never counts less.
                self.assertGreaterEqual(estaticas, max(len(tenidas), previas))
                previas = estaticas
                self.assertEqual(valor(v, "zodere4_cgi_workers"), 4)
                self.assertGreaterEqual(valor(v, "zodere4_connections_open"), 1)


class CupoDeConexiones(ConRed, ServidorPorClase):
    """server.max.conexiones holds for the loops together: the whole never
    more than the setting, whichever loops took them."""
    EXTRA = RED + "server.max.conexiones = 8\nserver.max.conexiones.ip = 100\nserver.tiempo.espera = 20\n"

    def test_el_total_no_pasa_del_ajuste(self):
        bucles = self.esperar_bucles()
        self.esperar_sin_conexiones()
        abiertas = {s.getsockname()[1]: s for s in (abrir(self.puerto, PARCIAL) for _ in range(16))}
        # Time for the loops to take more than the limit, if they would.
        esperar(lambda: len(conexiones(self.puerto, bucles)) >= 8, que="8 connections taken")
        time.sleep(0.5)
        tenidas = conexiones(self.puerto, bucles)
        por_bucle = collections.Counter(next(iter(p)) for p in tenidas.values())
        self.assertEqual(len(tenidas), 8, por_bucle)
        # The held ones first; then each waiting one is taken as a place frees.
        for puerto in sorted(abiertas, key=lambda p: p not in tenidas):
            self.assertTrue(terminar(abiertas[puerto], RESTO).endswith(b"\r\n\r\nhola\n"), puerto)


class SitioConBuclesPorDefecto(Sitio):
    """A site whose settings leave server.procesos.red to its default."""

    def ajustes(self, puerto):
        return "".join(l for l in super().ajustes(puerto).splitlines(True) if not l.startswith("server.procesos.red"))


class UnSoloLimite(ConRed, unittest.TestCase):
    """While the server has room, a new client is answered at once, whichever
    loop the kernel hands its connection: with the default loops and with
    four, 500 stalled connections of a limit of 512 leave room for every
    new client."""
    AJUSTES = ("server.max.conexiones = 512\nserver.max.conexiones.ip = 1000\nserver.tiempo.espera = 60\n"
               "server.estado = /estado\nserver.estado.desde = 127.0.0.1\n")

    def con(self, sitio):
        self.addCleanup(sitio.limpiar)
        return sitio.arrancar()

    def abiertas(self):
        try:
            v = metricas(separar(pedir(self.sitio.puerto, b"GET /estado HTTP/1.1\r\nHost: x\r\n\r\n", espera=2))[2].decode())
            return valor(v, "zodere4_connections_open")
        except (OSError, KeyError, ValueError):
            return 0

    def probar(self, sitio):
        self.sitio = self.con(sitio)
        detenidas = [abrir(self.sitio.puerto, PARCIAL) for _ in range(500)]
        self.addCleanup(lambda: [s.close() for s in detenidas])
        # Every stalled one held by a loop, the status page's own besides.
        esperar(lambda: self.abiertas() >= 501, espera=30, que="500 stalled connections held")
        for i in range(20):
            with self.subTest(cliente=i):
                # The stalled ones hold their places for a minute: an answer
                # that waits for one of them does not come within this.
                respuesta = pedir(self.sitio.puerto, f"GET /hola.txt?{i} HTTP/1.1\r\nHost: x\r\n\r\n".encode(), espera=2)
                self.assertTrue(respuesta.endswith(b"\r\n\r\nhola\n"), respuesta[:80])
        for s in detenidas:
            s.close()
        self.assertEqual(self.sitio.parar(), 0, self.sitio.errores())

    def test_con_cuatro_bucles(self):
        self.probar(Sitio(RED + self.AJUSTES))

    def test_con_los_bucles_por_defecto(self):
        self.probar(SitioConBuclesPorDefecto(self.AJUSTES))


class TablaDeDirecciones(ConRed, ServidorPorClase):
    """The loops' shared table of client addresses has a fixed size: the
    addresses that hold no connection (a module request's bucket only) give
    their room to new ones, so a crowd of addresses never locks a new one out."""
    EXTRA = RED + "server.max.conexiones = 512\nserver.estado = /estado\nserver.estado.desde = 127.0.0.1\n"

    def test_miles_de_direcciones_con_pedidos_de_modulo(self):
        self.esperar_bucles()
        # More addresses than three quarters of the table's 4096 places.
        direcciones = [f"127.20.{i // 250}.{i % 250 + 1}" for i in range(3300)]
        fallos = []

        def desde(direccion, recurso):
            with socket.socket() as s:
                s.settimeout(10)
                s.bind((direccion, 0))
                s.connect(("127.0.0.1", self.puerto))
                s.sendall(f"GET {recurso} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
                partes = []
                while d := s.recv(65536):
                    partes.append(d)
                return separar(b"".join(partes))

        def cliente(parte):
            for direccion in parte:
                try:
                    estado = desde(direccion, "/app4.logoff")[0]
                except OSError as error:
                    estado = repr(error)
                if estado != "HTTP/1.1 200 OK":
                    fallos.append((direccion, estado))

        hilos = [threading.Thread(target=cliente, args=(direcciones[i::48],)) for i in range(48)]
        for h in hilos:
            h.start()
        for h in hilos:
            h.join(120)
        self.assertEqual(fallos, [])
        for i in range(20):
            with self.subTest(nueva=i):
                estado, _, cuerpo = desde(f"127.30.0.{i + 1}", "/hola.txt")
                self.assertEqual((estado, cuerpo), ("HTTP/1.1 200 OK", b"hola\n"))
        v = metricas(separar(pedir(self.puerto, b"GET /estado HTTP/1.1\r\nHost: x\r\n\r\n"))[2].decode())
        self.assertEqual(valor(v, "zodere4_connections_refused_total", reason="table"), 0)
        self.assertEqual(valor(v, "zodere4_connections_refused_total", reason="address"), 0)


class Limites(ConRed, ServidorPorClase):
    """The per-address limits count the whole server, whichever loops took
    the connections."""
    # Held partial heads must outlive the test's own checks.
    EXTRA = RED + "server.max.conexiones.ip = 8\nserver.limite.modulos = 3\nserver.tiempo.espera = 20\n"

    def test_conexiones_por_direccion(self):
        self.esperar_bucles()
        self.esperar_sin_conexiones()
        tenidas = self.abrir_tomadas(PARCIAL, 8)
        # Spread over loops, or the limit would be one loop's.
        self.assertGreater(len({b for _, b in tenidas}), 1)
        for i in range(12):
            with self.subTest(i=i):
                estado, cabeceras, _ = separar(pedir(self.puerto, PARCIAL + RESTO))
                self.assertEqual(estado, "HTTP/1.1 503 Service Unavailable")
                self.assertIn(("Retry-After", "1"), cabeceras)
        for s, _ in tenidas:
            self.assertTrue(terminar(s, RESTO).endswith(b"\r\n\r\nhola\n"))
        self.assertTrue(pedir(self.puerto, PARCIAL + RESTO).endswith(b"\r\n\r\nhola\n"))

    def test_limite_de_modulos(self):
        self.esperar_bucles()
        # No module call in the last second: the bucket holds its burst of 3.
        time.sleep(1.1)
        self.esperar_sin_conexiones()
        tenidas = self.abrir_tomadas(b"POST /app4.logoff HTTP/1.1\r\n", 8)
        self.assertGreater(len({b for _, b in tenidas}), 1)
        inicio = time.monotonic()
        for s, _ in tenidas:
            s.sendall(b"Host: x\r\nContent-Length: 5\r\n\r\nsid=1")
        respuestas = [separar(leer_todo(s)) for s, _ in tenidas]
        transcurrido = time.monotonic() - inicio
        atendidas = [r for r in respuestas if r[0] != "HTTP/1.1 429 Too Many Requests"]
        for estado, _, cuerpo in atendidas:
            self.assertEqual((estado, cuerpo), ("HTTP/1.1 200 OK", b'{"ret":1,"errorm":"Session ID no existe!"}\0'))
        # 3 a second with a burst of 3: whatever the loops, no more than the
        # burst and what came back meanwhile.
        self.assertGreaterEqual(len(atendidas), 3)
        self.assertLessEqual(len(atendidas), 3 + int(3 * transcurrido), (len(atendidas), transcurrido))


SUMA_CGI = """#!/bin/sh
printf 'Content-Type: text/plain\\r\\n\\r\\n'
head -c "${CONTENT_LENGTH:-0}" | sha256sum | cut -d' ' -f1
"""


# As many bytes as the query asks for, every one an x.
ECO_CGI = """#!/bin/sh
printf 'Content-Type: text/plain\\r\\n\\r\\n'
head -c "$QUERY_STRING" /dev/zero | tr '\\0' x
"""

# A local redirect to a file large enough to be sent from the file.
A_GRANDE_CGI = """#!/bin/sh
printf 'Location: /grande.bin\\r\\n\\r\\n'
"""


class CuerposAProcesos(ServidorPorClase):
    """A CGI request reaches its program whole, inside the message to the
    process when it is short and in a memory file when it is not: with one
    loop here, through the supervisor of several below."""

    @classmethod
    def preparar(cls, sitio):
        sitio.escribir("www/cgi-bin/suma.cgi", SUMA_CGI, modo=0o755)

    def test_cuerpos_a_un_lado_y_otro_del_mensaje(self):
        # The request's text (head and body) below, at and past the 16 KiB
        # a message carries.
        for largo in (0, 100, 16000, 16300, 16384, 17000, 100000):
            with self.subTest(largo=largo):
                cuerpo = os.urandom(largo)
                estado, _, respuesta = separar(pedir(
                    self.puerto, b"POST /suma.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % largo + cuerpo,
                    espera=20))
                self.assertEqual(estado, "HTTP/1.1 200 OK")
                self.assertEqual(respuesta.strip().decode(), hashlib.sha256(cuerpo).hexdigest())


class CuerposAProcesosEnRedes(CuerposAProcesos):
    EXTRA = RED


class RespuestasDeProcesos(ServidorPorClase):
    """A CGI answer reaches its client whole, inside the message from the
    process when it is short and in a memory file when it is not, its body
    from the file a local redirect names: with one loop here, straight
    from the process to its loop with several below."""
    EXTRA = "server.cgi.estandar = si\n"
    GRANDE = bytes(range(256)) * 400

    @classmethod
    def preparar(cls, sitio):
        sitio.escribir("www/cgi-bin/eco.cgi", ECO_CGI, modo=0o755)
        sitio.escribir("www/cgi-bin/a-grande.cgi", A_GRANDE_CGI, modo=0o755)
        sitio.escribir("www/grande.bin", cls.GRANDE)

    def test_respuestas_a_un_lado_y_otro_del_mensaje(self):
        # The answer (head and body) below, at and past the 16 KiB a message
        # carries, and past what the writer composes in memory.
        for largo in (0, 1, 16000, 16200, 16384, 17000, 70000, 200000):
            with self.subTest(largo=largo):
                estado, _, cuerpo = separar(pedir(self.puerto, b"GET /eco.cgi?%d HTTP/1.1\r\nHost: x\r\n\r\n" % largo,
                                                  espera=20))
                self.assertEqual(estado, "HTTP/1.1 200 OK")
                self.assertEqual(cuerpo, b"x" * largo)

    def test_redireccion_local_a_un_archivo_grande(self):
        for _ in range(2):
            estado, _, cuerpo = separar(pedir(
                self.puerto, b"GET /a-grande.cgi HTTP/1.1\r\nHost: x\r\n\r\n", espera=20))
            self.assertEqual(estado, "HTTP/1.1 200 OK")
            self.assertEqual(hashlib.sha256(cuerpo).hexdigest(), hashlib.sha256(self.GRANDE).hexdigest())


class RespuestasDeProcesosEnRedes(RespuestasDeProcesos):
    EXTRA = RED + RespuestasDeProcesos.EXTRA


class Caida(ConRed, ServidorPorClase):
    """A loop killed takes only its own connections; another takes its place."""
    EXTRA = RED + "server.max.conexiones.ip = 100\nserver.tiempo.espera = 20\n"

    def test_un_bucle_muerto_se_reemplaza(self):
        bucles = self.esperar_bucles()
        tenidas = []
        while len({b for _, b in tenidas}) < 2 and len(tenidas) < 32:
            tenidas += self.abrir_tomadas(PARCIAL, 8)
        self.assertGreater(len({b for _, b in tenidas}), 1)
        victima = tenidas[0][1]
        os.kill(victima, signal.SIGKILL)
        esperar(lambda: not vivo(victima), que="the killed loop gone")
        for s, bucle in tenidas:
            respuesta = terminar(s, RESTO)
            if bucle == victima:
                self.assertEqual(respuesta, b"")
            else:
                self.assertTrue(respuesta.endswith(b"\r\n\r\nhola\n"), respuesta[:80])
        # New clients are served while the loop is replaced, and after.
        for i in range(20):
            respuesta = pedir(self.puerto, f"GET /hola.txt?{i} HTTP/1.1\r\nHost: x\r\n\r\n".encode(), espera=20)
            self.assertTrue(respuesta.endswith(b"\r\n\r\nhola\n"), (i, respuesta[:80]))
        ahora = self.esperar_bucles()
        self.assertNotIn(victima, ahora)
        # The other loops went on: same processes.
        self.assertLessEqual(set(bucles) - {victima}, set(ahora))
        self.assertIsNone(self.sitio.proceso.poll())
        lineas = [l for l in self.sitio.errores().splitlines()
                  if "connection loop" in l and "ended unexpectedly" in l]
        self.assertEqual(len(lineas), 1, self.sitio.errores())
        # The new loop accepts too.
        for s, _ in self.una_en_cada_bucle(PARCIAL):
            self.assertTrue(terminar(s, RESTO).endswith(b"\r\n\r\nhola\n"))


class Senales(ConRed, unittest.TestCase):
    """SIGTERM, SIGHUP and SIGUSR1 to the supervisor reach every loop."""

    def setUp(self):
        self.sitio = Sitio(RED + "server.max.conexiones.ip = 100\nserver.tiempo.espera = 20\n")
        self.addCleanup(self.sitio.limpiar)
        self.sitio.arrancar()

    def parar(self):
        rc = self.sitio.parar()
        self.assertEqual(rc, 0, self.sitio.errores())

    def test_sigterm_bajo_carga(self):
        bucles = self.esperar_bucles()
        respondidas, fallos = [], []
        senal, basta = threading.Event(), threading.Event()

        def cliente(h):
            # Bounded in count and time.
            limite = time.monotonic() + 20
            for n in range(500):
                if basta.is_set() or time.monotonic() > limite:
                    return
                recurso = f"/hola.txt?h{h}-{n}"
                motivo = ""
                try:
                    r = pedir(self.sitio.puerto, f"GET {recurso} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                except OSError as error:
                    r = b""
                    motivo = repr(error)
                if r.startswith(b"HTTP/1.1 200 OK\r\n") and r.endswith(b"\r\n\r\nhola\n"):
                    respondidas.append(recurso)
                elif r == b"" and senal.is_set():
                    return  # refused or closed unanswered: the server is going
                else:
                    fallos.append((recurso, r[:80] or motivo))

        hilos = [threading.Thread(target=cliente, args=(h,)) for h in range(4)]
        for h in hilos:
            h.start()
        try:
            esperar(lambda: len(respondidas) >= 200 or fallos, que="200 answers")
            lento = abrir(self.sitio.puerto, b"GET /lento.cgi HTTP/1.1\r\nHost: x\r\n\r\n")
            self.sitio.esperar_archivo("lento-empezo")
            senal.set()
            self.sitio.proceso.send_signal(signal.SIGTERM)
            # The answer in flight is finished.
            self.assertTrue(leer_todo(lento).endswith(b"\r\n\r\nlento listo\n"))
            rc = self.sitio.proceso.wait(20)
        finally:
            basta.set()
            for h in hilos:
                h.join(30)
        self.assertEqual(rc, 0, self.sitio.errores())
        self.assertEqual(fallos, [])
        for pid in bucles:
            self.assertFalse(vivo(pid), pid)
        registro = self.sitio.leer("accesos.log").decode()
        self.assertTrue(registro.endswith("\n"))
        pedidos = collections.Counter()
        for linea in registro.splitlines():
            m = LINEA_DE_ACCESO.match(linea)
            self.assertTrue(m, linea)
            pedidos[m.group(1)] += 1
        # Each answer, once, whichever loop gave it.
        for recurso in respondidas:
            self.assertEqual(pedidos[f"GET {recurso} HTTP/1.1"], 1, recurso)
        self.assertEqual(pedidos["GET /lento.cgi HTTP/1.1"], 1)

    def test_sighup_llega_a_cada_bucle(self):
        self.sitio.escribir("www/otra404.html", "<p>otra</p>\n")
        no_hay = b"GET /no-hay.txt HTTP/1.1\r\n"
        for s, _ in self.una_en_cada_bucle(no_hay):
            self.assertEqual(separar(terminar(s, RESTO))[2], b"<p>no esta</p>\n")
        with open(os.path.join(self.sitio.dir, "sitio.conf"), "a") as f:
            f.write("server.pagina.no.encontrada = ./otra404.html\n")
        antes = self.sitio.errores().count("settings reloaded from ")
        self.sitio.proceso.send_signal(signal.SIGHUP)
        esperar(lambda: self.sitio.errores().count("settings reloaded from ") > antes, que="the reload line")
        for s, _ in self.una_en_cada_bucle(no_hay):
            estado, _, cuerpo = separar(terminar(s, RESTO))
            self.assertEqual((estado, cuerpo), ("HTTP/1.1 404 Archivo no encontrado", b"<p>otra</p>\n"))
        self.parar()

    def test_cada_bucle_toma_lo_que_leyo_el_supervisor(self):
        # The loops are stopped while the supervisor reads the file; once it
        # has (its new workers run), the file is changed or taken away
        # before any loop can look at it.  Every loop must still take the
        # settings the supervisor read, and the reload is said once.
        self.sitio.escribir("www/otra404.html", "<p>otra</p>\n")
        self.sitio.escribir("www/tercera404.html", "<p>tercera</p>\n")
        conf = os.path.join(self.sitio.dir, "sitio.conf")
        original = self.sitio.leer("sitio.conf").decode()
        pagina = "server.pagina.no.encontrada = ./{}.html\n"
        casos = (
            ("rewritten", original + pagina.format("otra404"), b"<p>otra</p>\n",
             lambda: self.sitio.escribir("sitio.conf", original + pagina.format("tercera404"))),
            ("taken away", original, b"<p>no esta</p>\n", lambda: os.rename(conf, conf + ".fuera")),
        )
        no_hay = b"GET /no-hay.txt HTTP/1.1\r\n"
        for nombre, leido, esperado, despues in casos:
            with self.subTest(nombre):
                bucles = self.esperar_bucles()
                trabajadores = set(self.trabajadores())
                self.sitio.escribir("sitio.conf", leido)
                antes = self.sitio.errores().count("settings reloaded from ")
                for pid in bucles:
                    os.kill(pid, signal.SIGSTOP)
                try:
                    self.sitio.proceso.send_signal(signal.SIGHUP)
                    # Workers are started anew once the supervisor applied the file.
                    esperar(lambda: set(self.trabajadores()) - trabajadores, que="the reload's new workers")
                    despues()
                finally:
                    for pid in bucles:
                        os.kill(pid, signal.SIGCONT)
                esperar(lambda: self.sitio.errores().count("settings reloaded from ") > antes, que="the reload line")
                for s, _ in self.una_en_cada_bucle(no_hay):
                    self.assertEqual(separar(terminar(s, RESTO))[2], esperado)
                if os.path.exists(conf + ".fuera"):
                    os.rename(conf + ".fuera", conf)
                errores = self.sitio.errores()
                self.assertEqual(errores.count("settings reloaded from "), antes + 1, errores)
                self.assertNotIn("reload refused", errores)
        self.parar()

    def test_sigusr1_llega_a_cada_bucle(self):
        antes = self.una_en_cada_bucle(b"GET /hola.txt?antes HTTP/1.1\r\n")
        for s, _ in antes:
            self.assertTrue(terminar(s, RESTO).endswith(b"hola\n"))
        esperar(lambda: self.sitio.leer("accesos.log").count(b"/hola.txt?antes") == len(antes),
                que="every loop's lines in the first log")
        movido = os.path.join(self.sitio.dir, "accesos.log.1")
        os.rename(os.path.join(self.sitio.dir, "accesos.log"), movido)
        self.sitio.proceso.send_signal(signal.SIGUSR1)

        def abierto_por():
            return [p for p in self.red() + [self.supervisor] if movido in descriptores(p).values()]

        # A process that has not reopened still names the moved file.
        esperar(lambda: not abierto_por(), que="no loop nor the supervisor holding the moved log open")
        viejo = self.sitio.leer("accesos.log.1")
        tenidas = self.una_en_cada_bucle(b"GET /hola.txt?despues HTTP/1.1\r\n")
        for s, _ in tenidas:
            self.assertTrue(terminar(s, RESTO).endswith(b"hola\n"))
        esperar(lambda: self.sitio.leer("accesos.log").count(b"/hola.txt?despues") == len(tenidas),
                que=f"{len(tenidas)} lines in the new log")
        self.parar()
        self.assertEqual(self.sitio.leer("accesos.log.1"), viejo)
        self.assertEqual(self.sitio.leer("accesos.log").count(b"/hola.txt?despues"), len(tenidas))


if __name__ == "__main__":
    unittest.main()
