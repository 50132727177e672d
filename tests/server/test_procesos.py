"""Black-box tests of zodere4-server's processes: CGI workers, module
processes, large files streamed by the host, bounded answer memory, faults
and shutdown.  Order is proved with marker files, never with timings."""
import hashlib
import os
import re
import select
import signal
import socket
import threading
import time
import unittest

from sitio import Sitio, abrir, esperar, leer_todo, pedir, separar

# Marks its start and its end with its pid, so a test sees which programs run
# at the same time and that none outlives the server.
CGI_DORMIDO = """#!/bin/sh
echo $$ > {dir}/dormido-$$.empezo
/bin/sleep {segundos}
echo $$ > {dir}/dormido-$$.termino
printf 'Content-Type: text/plain\\r\\n\\r\\ndormido listo\\n'
"""


def hijos(pid):
    """{pid: name} of the direct children of a process."""
    # A process that is ending may answer ESRCH rather than vanish.
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            pids = [int(p) for p in f.read().split()]
    except (FileNotFoundError, ProcessLookupError):
        return {}
    r = {}
    for p in pids:
        try:
            with open(f"/proc/{p}/comm") as f:
                r[p] = f.read().strip()
        except (FileNotFoundError, ProcessLookupError):
            pass
    return r


def vivo(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def rss_total(pid):
    """Resident bytes of a process and all its descendants."""
    total = 0
    pendientes = [pid]
    while pendientes:
        p = pendientes.pop()
        try:
            with open(f"/proc/{p}/status") as f:
                total += int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)) * 1024
        except (FileNotFoundError, ProcessLookupError, AttributeError):
            continue
        pendientes.extend(hijos(p))
    return total


def leer_respuesta_con_resumen(s):
    """(head, body size, sha256 of the body) of an answer read to the end."""
    cabeza = b""
    while b"\r\n\r\n" not in cabeza:
        d = s.recv(65536)
        if not d:
            break
        cabeza += d
    cabeza, _, resto = cabeza.partition(b"\r\n\r\n")
    h = hashlib.sha256(resto)
    largo = len(resto)
    while d := s.recv(1 << 20):
        h.update(d)
        largo += len(d)
    s.close()
    return cabeza, largo, h.hexdigest()


class ConSitio(unittest.TestCase):
    EXTRA = ""
    MODULO = False
    CUENTAS = None

    def setUp(self):
        self.sitio = Sitio(self.EXTRA, modulo_prueba=self.MODULO, cuentas=self.CUENTAS)

    def arrancar(self):
        self.sitio.arrancar()
        self.puerto = self.sitio.puerto
        self.pid = self.sitio.proceso.pid

    def tearDown(self):
        rc = self.sitio.parar()
        errores = self.sitio.errores() if self.sitio.puerto else ""
        self.sitio.limpiar()
        self.assertIn(rc, (0, None), errores)

    def dormido(self, segundos):
        self.sitio.escribir("www/cgi-bin/dormido.cgi", CGI_DORMIDO.format(dir=self.sitio.dir, segundos=segundos),
                            modo=0o755)

    def marcas(self, fin):
        return [f for f in os.listdir(self.sitio.dir) if f.startswith("dormido-") and f.endswith(fin)]

    def trabajadores(self):
        return [p for p, n in hijos(self.pid).items() if n == "zodere4-cgi"]

    def esperar_hijos(self, trabajadores, modulos):
        """The port listens before the processes are forked and named: wait for them."""
        def listos():
            nombres = list(hijos(self.pid).values())
            return (nombres.count("zodere4-cgi"), nombres.count("zodere4-modulo")) == (trabajadores, modulos)
        esperar(listos, que=f"{trabajadores} workers and {modulos} module processes")


class Simultaneos(ConSitio):
    """CGI work runs in workers side by side; static files and modules never wait for it."""
    # Forty logins at once from one address: no rate limit for this test.
    EXTRA = "server.cgi.procesos = 8\nserver.limite.modulos = 0\n"
    CUENTAS = "ana"

    def login(self, clave):
        cuerpo = f"login=ana&clave={clave}".encode()
        return separar(pedir(self.puerto, b"POST /app4.login HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(cuerpo)
                             + cuerpo, espera=60))[2]

    def test_estatico_y_login_mientras_ocho_cgi_duermen(self):
        self.dormido(2)
        self.arrancar()
        inicio = time.monotonic()
        lentos = [abrir(self.puerto, b"GET /dormido.cgi HTTP/1.1\r\nHost: x\r\n\r\n") for _ in range(8)]
        # All eight are running at once: one at a time, only one would have started.
        esperar(lambda: len(self.marcas(".empezo")) == 8, que="eight programs running")
        self.assertTrue(self.sitio.leer("www/hola.txt"))
        self.assertTrue(pedir(self.puerto, b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n").endswith(b"\r\n\r\nhola\n"))
        self.assertRegex(self.login(self.sitio.clave), rb'^\{"ret":0,"sid":\d+,"llogin":\d+\}\0$')
        # Both answered while the programs still sleep.
        self.assertEqual(self.marcas(".termino"), [])
        for s in lentos:
            self.assertTrue(leer_todo(s).endswith(b"\r\n\r\ndormido listo\n"))
        # Eight programs of 2 s: side by side, far from the 16 s of one at a time.
        self.assertLess(time.monotonic() - inicio, 12)

    def test_estatico_mientras_cuarenta_logins(self):
        self.arrancar()
        respuestas = []
        listo = {}

        def uno():
            # A wrong password costs the same hash as a right one.
            respuestas.append(self.login("mala"))
            listo.setdefault("primero", time.monotonic())
            listo["ultimo"] = time.monotonic()

        hilos = [threading.Thread(target=uno) for _ in range(40)]
        for h in hilos:
            h.start()
        # Once the module is busy hashing, a static file goes ahead of the
        # logins still waiting for it.
        esperar(lambda: "primero" in listo, que="a first login answer")
        self.assertTrue(pedir(self.puerto, b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n").endswith(b"hola\n"))
        estatico = time.monotonic()
        for h in hilos:
            h.join(120)
        self.assertLess(estatico, listo["ultimo"])
        self.assertEqual(respuestas, [b'{"ret":1,"errorm":"Usuario o clave erronea!"}\0'] * 40)
        # One session table, whichever process reads the request: a login's
        # session is the one its logoff ends.
        m = re.match(rb'^\{"ret":0,"sid":(\d+),"llogin":\d+\}\0$', self.login(self.sitio.clave))
        self.assertTrue(m)
        sid = m.group(1)
        for esperado in (b'{"ret":0}\0', b'{"ret":1,"errorm":"Session ID no existe!"}\0'):
            r = pedir(self.puerto, b"POST /app4.logoff HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\nsid=%s"
                      % (4 + len(sid), sid))
            self.assertEqual(separar(r)[2], esperado)


class Cola(ConSitio):
    """Requests wait for a busy worker in order; past the queue, 503."""
    EXTRA = "server.cgi.procesos = 1\nserver.cgi.cola = 1\n"

    def test_cola_llena_da_503_con_retry_after(self):
        self.dormido(3)
        self.arrancar()
        primero = abrir(self.puerto, b"GET /dormido.cgi HTTP/1.1\r\nHost: x\r\n\r\n")
        esperar(lambda: len(self.marcas(".empezo")) == 1, que="the first program")
        # The worker is busy: whichever of these two is read first waits in
        # the queue of one, the other is refused.
        otros = [abrir(self.puerto, b"GET /dormido.cgi?2 HTTP/1.1\r\nHost: x\r\n\r\n"),
                 abrir(self.puerto, b"GET /saludo.cgi HTTP/1.1\r\nHost: x\r\n\r\n")]
        # Static files do not queue behind the worker.
        self.assertTrue(pedir(self.puerto, b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n").endswith(b"hola\n"))
        respuestas = [separar(leer_todo(s)) for s in [primero] + otros]
        lineas = sorted(r[0] for r in respuestas)
        self.assertEqual(lineas, ["HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 503 Service Unavailable"])
        rechazada = next(r for r in respuestas if r[0].startswith("HTTP/1.1 503"))
        self.assertIn(("Retry-After", "1"), rechazada[1])
        self.assertEqual(separar(pedir(self.puerto, b"GET /saludo.cgi HTTP/1.1\r\nHost: x\r\n\r\n"))[0], "HTTP/1.1 200 OK")
        esperar(lambda: b'" 503 ' in self.sitio.leer("accesos.log"), que="the 503 log line")


class ColaAbandonada(ConSitio):
    """A request whose client leaves while it waits for a worker leaves the
    queue: its program never runs."""
    EXTRA = "server.cgi.procesos = 1\n"

    def test_el_programa_de_un_cliente_ido_no_corre(self):
        self.dormido(1)
        for nombre in ("ido", "sigue"):
            self.sitio.escribir(f"www/cgi-bin/{nombre}.cgi", f"#!/bin/sh\n: > {self.sitio.dir}/{nombre}-corrio\n"
                                "printf 'Content-Type: text/plain\\r\\n\\r\\ncorrio\\n'\n", modo=0o755)
        self.arrancar()
        lento = abrir(self.puerto, b"GET /dormido.cgi HTTP/1.1\r\nHost: x\r\n\r\n")
        esperar(lambda: len(self.marcas(".empezo")) == 1, que="the program holding the worker")
        ido = abrir(self.puerto, b"GET /ido.cgi HTTP/1.1\r\nHost: x\r\n\r\n")
        time.sleep(0.2)
        ido.close()
        # Queued after the one that left: it would run only after that one.
        sigue = abrir(self.puerto, b"GET /sigue.cgi HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(leer_todo(lento).endswith(b"dormido listo\n"))
        self.assertTrue(leer_todo(sigue).endswith(b"\r\n\r\ncorrio\n"))
        self.assertTrue(os.path.exists(os.path.join(self.sitio.dir, "sigue-corrio")))
        self.assertFalse(os.path.exists(os.path.join(self.sitio.dir, "ido-corrio")))


class SinCola(ConSitio):
    """With no queue, a free worker still takes the request; a busy one means 503."""
    EXTRA = "server.cgi.procesos = 1\nserver.cgi.cola = 0\n"

    def test_sin_cola(self):
        self.dormido(2)
        self.arrancar()
        self.assertEqual(separar(pedir(self.puerto, b"GET /saludo.cgi HTTP/1.1\r\nHost: x\r\n\r\n"))[0], "HTTP/1.1 200 OK")
        lento = abrir(self.puerto, b"GET /dormido.cgi HTTP/1.1\r\nHost: x\r\n\r\n")
        esperar(lambda: len(self.marcas(".empezo")) == 1, que="the program")
        self.assertEqual(separar(pedir(self.puerto, b"GET /saludo.cgi HTTP/1.1\r\nHost: x\r\n\r\n"))[0],
                         "HTTP/1.1 503 Service Unavailable")
        self.assertTrue(leer_todo(lento).endswith(b"dormido listo\n"))


class Fallos(ConSitio):
    """A worker or module process that dies costs its one client a 502."""
    EXTRA = "server.cgi.procesos = 2\n"
    MODULO = True

    def test_trabajador_muerto_da_502_y_otro_lo_reemplaza(self):
        self.dormido(30)
        self.arrancar()
        self.esperar_hijos(2, 2)
        s = abrir(self.puerto, b"GET /dormido.cgi HTTP/1.1\r\nHost: x\r\n\r\n")
        esperar(lambda: len(self.marcas(".empezo")) == 1, que="the program")
        ocupado = next(p for p in self.trabajadores() if hijos(p))
        programa = next(iter(hijos(ocupado)))
        os.kill(ocupado, signal.SIGKILL)
        self.assertTrue(leer_todo(s).startswith(b"HTTP/1.1 502 Bad Gateway\r\n"))
        esperar(lambda: len(self.trabajadores()) == 2 and ocupado not in self.trabajadores(), que="a new worker")
        for _ in range(4):
            self.assertEqual(separar(pedir(self.puerto, b"GET /saludo.cgi HTTP/1.1\r\nHost: x\r\n\r\n"))[0], "HTTP/1.1 200 OK")
        os.killpg(programa, signal.SIGKILL)  # the orphan and its sleep are ours to end

    def test_modulo_muerto_vuelve_a_empezar(self):
        self.arrancar()
        self.assertEqual(separar(pedir(self.puerto, b"GET /prueba HTTP/1.1\r\nHost: x\r\n\r\n"))[2],
                         b"prueba 1 GET /prueba largo=0\n")
        self.esperar_hijos(2, 2)  # app4 and prueba
        modulos = [p for p, n in hijos(self.pid).items() if n == "zodere4-modulo"]
        for pid in modulos:
            os.kill(pid, signal.SIGKILL)
        esperar(lambda: not set(modulos) & set(hijos(self.pid)), que="the old module processes gone")
        self.esperar_hijos(2, 2)
        # app_ini anew: the count starts over.
        self.assertEqual(separar(pedir(self.puerto, b"GET /prueba HTTP/1.1\r\nHost: x\r\n\r\n"))[2],
                         b"prueba 1 GET /prueba largo=0\n")

    def test_sigterm_durante_cgi_no_deja_procesos(self):
        self.dormido(1)
        self.arrancar()
        self.esperar_hijos(2, 2)
        propios = list(hijos(self.pid))
        lentos = [abrir(self.puerto, b"GET /dormido.cgi HTTP/1.1\r\nHost: x\r\n\r\n") for _ in range(2)]
        esperar(lambda: len(self.marcas(".empezo")) == 2, que="two programs")
        programas = [int(self.sitio.leer(f)) for f in self.marcas(".empezo")]
        self.sitio.proceso.send_signal(signal.SIGTERM)
        for s in lentos:
            self.assertTrue(leer_todo(s).endswith(b"dormido listo\n"))
        self.assertEqual(self.sitio.parar(), 0, self.sitio.errores())
        self.assertIn("module prueba ended (app_fin)", self.sitio.errores())
        for pid in propios + programas:
            self.assertFalse(vivo(pid), pid)


class Grandes(ConSitio):
    """Files over server.archivo.grande are streamed by the host from the file."""
    # Readers that stop for the whole of the long download are not cut off.
    # 65 downloads at once from one address.
    EXTRA = "server.cgi.procesos = 2\nserver.tiempo.espera = 120\nserver.max.conexiones.ip = 100\n"

    def test_cabeza_igual_a_la_de_la_biblioteca(self):
        self.sitio.escribir("www/grande.html", os.urandom(3 << 20))
        self.sitio.escribir("www/grande.sin", b"x" * ((1 << 20) + 1))
        self.arrancar()
        pedidos = [b"GET /grande.html HTTP/1.1\r\nHost: x\r\n\r\n", b"POST /grande.sin HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"]
        del_host = [pedir(self.puerto, p, espera=30) for p in pedidos]
        self.sitio.parar()
        # The same files through the library, with a threshold above them.
        self.sitio.extra += "server.archivo.grande = 67108864\n"
        self.arrancar()
        de_biblioteca = [pedir(self.puerto, p, espera=30) for p in pedidos]

        def sin_fecha(r):
            return re.sub(rb"\r\nDate: [^\r]*", b"\r\nDate: -", r)

        for a, b in zip(del_host, de_biblioteca):
            self.assertEqual(sin_fecha(a.partition(b"\r\n\r\n")[0]), sin_fecha(b.partition(b"\r\n\r\n")[0]))
            self.assertEqual(a, b.replace(b.partition(b"\r\n\r\n")[0], a.partition(b"\r\n\r\n")[0]))
        self.sitio.parar()  # every waiting log line is written at the stop
        lineas = [re.sub(r"\[[^]]*\]", "[-]", l) for l in self.sitio.leer("accesos.log").decode().splitlines()]
        # Several loops write their lines each at its pace: the same lines,
        # in any order.
        self.assertEqual(sorted(lineas[:2]), sorted(lineas[2:]))

    def test_archivo_que_se_acorta_mientras_sale(self):
        ruta = self.sitio.escribir("www/acorta.bin", b"a" * (64 << 20))
        self.arrancar()
        s = abrir(self.puerto, b"GET /acorta.bin HTTP/1.1\r\nHost: x\r\n\r\n", recibir=4096)
        self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200 OK\r\n"))
        os.truncate(ruta, 1 << 20)
        recibido = len(leer_todo(s))
        self.assertLess(recibido, 64 << 20)
        self.assertIsNone(self.sitio.proceso.poll())
        self.assertTrue(pedir(self.puerto, b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n").endswith(b"hola\n"))

    def test_memoria_acotada_con_lectores_quietos_y_una_descarga_enorme(self):
        # Sparse files: no disk is spent, the bytes still go through sendfile.
        for nombre, largo in (("www/64m.bin", 64 << 20), ("www/1g.bin", 1 << 30)):
            with open(os.path.join(self.sitio.dir, nombre), "wb") as f:
                f.truncate(largo)
        self.arrancar()
        # Every process up and settled first: with several loops the port
        # answers before the loops are forked.
        self.assertTrue(pedir(self.puerto, b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n").endswith(b"hola\n"))
        time.sleep(0.5)
        antes = rss_total(self.pid)
        quietos = [abrir(self.puerto, b"GET /64m.bin HTTP/1.1\r\nHost: x\r\n\r\n", recibir=4096) for _ in range(64)]
        esperar(lambda: self.sitio.leer("accesos.log").count(b"/64m.bin") == 64, que="64 answers started")
        grande = abrir(self.puerto, b"GET /1g.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        cabeza, largo, resumen = leer_respuesta_con_resumen(grande)
        durante = rss_total(self.pid)
        self.assertTrue(cabeza.startswith(b"HTTP/1.1 200 OK\r\n"))
        ceros = hashlib.sha256()
        for _ in range(1024):
            ceros.update(bytes(1 << 20))
        self.assertEqual((largo, resumen), (1 << 30, ceros.hexdigest()))
        # No copy of a file is held: below even one of the 64 MiB answers (the
        # sanitizers' quarantine of freed blocks counts here too).
        self.assertLess(durante - antes, 48 << 20, (antes, durante))
        uno = quietos.pop()
        cabeza, largo, _ = leer_respuesta_con_resumen(uno)
        self.assertEqual(largo, 64 << 20)
        for s in quietos:
            s.close()


class Memoria(ConSitio):
    """Past server.max.memoria of unsent answers, new requests wait."""
    # One address may hold the whole budget here; waits end well within the wait.
    EXTRA = "server.max.memoria = 8388608\nserver.max.memoria.ip = 8388608\nserver.tiempo.espera = 10\n"

    def test_pedidos_esperan_hasta_que_la_memoria_se_vacia(self):
        # A program's output is held until sent (a file's is sent from the file).
        self.sitio.escribir("www/cgi-bin/4m.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                            "head -c 4194304 /dev/zero | tr '\\0' m\n", modo=0o755)
        self.arrancar()
        quietos = []
        for _ in range(2):
            quietos.append(abrir(self.puerto, b"GET /4m.cgi HTTP/1.1\r\nHost: x\r\n\r\n", recibir=4096))
            esperar(lambda: self.sitio.leer("accesos.log").count(b"/4m.cgi") == len(quietos), que="an answer")
        # Two answers of 4 MiB fill the 8 MiB: this one waits, unanswered.
        otro = abrir(self.puerto, b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(select.select([otro], [], [], 1)[0], [])
        self.assertEqual(len(separar(leer_todo(quietos.pop()))[2]), 4 << 20)
        self.assertTrue(leer_todo(otro).endswith(b"\r\n\r\nhola\n"))
        self.assertEqual(len(separar(leer_todo(quietos.pop()))[2]), 4 << 20)


class Trazas(ConSitio):
    """With several processes, each request's trace stays in one piece."""
    EXTRA = "server.cgi.procesos = 4\n"

    def test_traza_de_cada_pedido_junta(self):
        self.arrancar()
        hilos = []
        for i in range(24):
            recurso = f"/saludo.cgi?nombre=n{i}" if i % 2 else "/hola.txt"
            hilos.append(threading.Thread(target=pedir, args=(self.puerto, f"GET {recurso} HTTP/1.0\r\n\r\n".encode())))
        for h in hilos:
            h.start()
        for h in hilos:
            h.join(60)
        self.sitio.parar()
        # Start-up and shutdown lines of the modules may fall anywhere between requests.
        traza = "".join(l for l in self.sitio.leer("traza.log").decode().splitlines(True)
                        if not l.startswith(("app_ini", "app_fin")))
        bloques = traza.split("util_peticion(): []=[]\n")[1:]
        self.assertEqual(len(bloques), 24)
        for b in bloques:
            # Each block is one request's whole road: its parse, one answer, its end.
            self.assertEqual(b.count("metodo: ["), 1, b)
            self.assertEqual(b.count("util_enviar_respuesta(): fin!\n"), 1, b)
            self.assertTrue(b.rstrip("\n").endswith("util_enviar_respuesta(): fin!"), b[-200:])
            if "saludo.cgi" in b.split("\n", 2)[1]:
                self.assertIn("Hola, n", b)


class Envio(ConSitio):
    """Answers larger than the socket's buffer reach a slow reader whole."""
    EXTRA = "server.cgi.procesos = 2\nserver.archivo.grande = 16777216\nserver.tiempo.espera = 30\n"

    def test_respuesta_mayor_que_el_buffer_a_un_lector_lento(self):
        casos = [("rendered by the library", "www/8m.bin", 8 << 20), ("streamed from the file", "www/20m.bin", 20 << 20)]
        for nombre, ruta, largo in casos:
            self.sitio.escribir(ruta, os.urandom(largo))
        self.arrancar()
        for nombre, ruta, largo in casos:
            with self.subTest(nombre):
                s = abrir(self.puerto, f"GET /{os.path.basename(ruta)} HTTP/1.1\r\nHost: x\r\n\r\n".encode(), recibir=4096)
                # While it sits unread, the loop serves others.
                self.assertTrue(pedir(self.puerto, b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n").endswith(b"hola\n"))
                time.sleep(0.5)
                cabeza, recibido, resumen = leer_respuesta_con_resumen(s)
                self.assertTrue(cabeza.startswith(b"HTTP/1.1 200 OK\r\n"), cabeza)
                self.assertIn(b"\r\nContent-Length: %d\r\n" % largo, cabeza)
                self.assertEqual((recibido, resumen),
                                 (largo, hashlib.sha256(self.sitio.leer(ruta)).hexdigest()))


class Registro(ConSitio):
    """The access log is written in batches; nothing is lost at a stop."""

    def test_cada_linea_esta_tras_sigterm(self):
        self.arrancar()
        for i in range(300):
            recurso = "/hola.txt" if i % 3 else f"/no-{i}.html"
            pedir(self.puerto, f"GET {recurso} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        # Stopped at once: the lines still waiting are written at the stop.
        self.assertEqual(self.sitio.parar(signal.SIGTERM), 0)
        lineas = self.sitio.leer("accesos.log").decode().splitlines()
        self.assertEqual(len(lineas), 300)
        for i, l in enumerate(lineas):
            esperado = '"GET /hola.txt HTTP/1.1" 200 5' if i % 3 else f'"GET /no-{i}.html HTTP/1.1" 404 15'
            self.assertTrue(l.endswith(esperado), (i, l))

    def test_registro_y_traza_apagados(self):
        self.sitio.extra = "server.log.accesos = off\nserver.traza = off\n"
        self.arrancar()
        self.assertTrue(pedir(self.puerto, b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n").endswith(b"hola\n"))
        self.assertTrue(pedir(self.puerto, b"GET /saludo.cgi HTTP/1.1\r\nHost: x\r\n\r\n").startswith(b"HTTP/1.1 200 OK"))
        self.assertEqual(self.sitio.parar(), 0)
        self.assertFalse({"off", "accesos.log", "traza.log"} & set(os.listdir(self.sitio.dir)))
        self.assertNotIn('"GET', self.sitio.errores())


# The same behaviour with several connection loops, whose requests for the
# processes go through the supervisor that holds them.
EN_REDES = "server.procesos.red = 4\n"


class ColaEnRedes(Cola):
    EXTRA = Cola.EXTRA + EN_REDES


class ColaAbandonadaEnRedes(ColaAbandonada):
    EXTRA = ColaAbandonada.EXTRA + EN_REDES


class SinColaEnRedes(SinCola):
    EXTRA = SinCola.EXTRA + EN_REDES


class FallosEnRedes(Fallos):
    EXTRA = Fallos.EXTRA + EN_REDES


class GrandesEnRedes(Grandes):
    EXTRA = Grandes.EXTRA + EN_REDES


class TrazasEnRedes(Trazas):
    EXTRA = Trazas.EXTRA + EN_REDES


if __name__ == "__main__":
    unittest.main()
