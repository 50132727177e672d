"""Start-up checks and hardening of zodere4-server, and zodere4-clave at a
terminal: the real programs, on loopback ports and on pseudo-terminals."""
import contextlib
import fcntl
import os
import pty
import re
import resource
import select
import signal
import socket
import subprocess
import sys
import termios
import threading
import time
import unittest

from sitio import CLAVE, SERVIDOR, Sitio, esperar, pedir, procesos_del_sistema, puerto_libre, separar, sin_fecha


@contextlib.contextmanager
def a_cada(pausa, paso):
    """Runs paso() in a thread after every `pausa` seconds, until the block
    ends or paso() returns false."""
    parar = threading.Event()

    def hilo():
        while not parar.wait(pausa) and paso():
            pass

    t = threading.Thread(target=hilo)
    t.start()
    try:
        yield
    finally:
        parar.set()
        t.join()


def esperar_texto(fd, texto, visto, espera=10):
    """Reads the terminal into `visto` until it holds `texto`."""
    limite = time.monotonic() + espera
    while texto not in visto[0]:
        quedan = limite - time.monotonic()
        if quedan <= 0 or not select.select([fd], [], [], quedan)[0]:
            raise AssertionError(f"{texto!r} did not appear in {visto[0]!r}")
        try:
            visto[0] += os.read(fd, 4096).decode("latin-1")
        except OSError:
            raise AssertionError(f"the terminal closed before {texto!r}: {visto[0]!r}")


def estado_de(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def hasta_que(condicion, espera=10):
    limite = time.monotonic() + espera
    while not condicion():
        if time.monotonic() > limite:
            return False
        time.sleep(0.01)
    return True


class Clave(unittest.TestCase):
    """zodere4-clave asking for a password: no signal leaves echo off."""

    def lanzar(self):
        """zodere4-clave ana on a new terminal, as a foreground job of its own
        under a parent that waits for it the way a shell does (so a stop is
        not discarded as in an orphaned group).  The parent reports, once the
        tool ends, its status and whether the terminal echoes."""
        leer, escribir = os.pipe()
        padre, maestro = pty.fork()
        if padre == 0:
            try:
                os.close(leer)
                signal.signal(signal.SIGTTOU, signal.SIG_IGN)
                hijo = os.fork()
                if hijo == 0:
                    os.setpgid(0, 0)
                    os.tcsetpgrp(0, os.getpid())
                    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
                    os.execv(CLAVE, [CLAVE, "ana"])
                try:
                    os.setpgid(hijo, hijo)
                except OSError:
                    pass
                os.write(escribir, f"{hijo}\n".encode())
                _, estado = os.waitpid(hijo, 0)
                eco = bool(termios.tcgetattr(0)[3] & termios.ECHO)
                os.write(escribir, f"{estado} {int(eco)}\n".encode())
            finally:
                os._exit(0)
        os.close(escribir)
        informe = os.fdopen(leer, "r")
        self.addCleanup(self.cerrar, padre, maestro, informe)
        hijo = int(informe.readline())
        return maestro, hijo, informe

    def cerrar(self, padre, maestro, informe):
        try:
            os.kill(padre, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(padre, 0)
        os.close(maestro)
        informe.close()

    def eco(self, maestro):
        return bool(termios.tcgetattr(maestro)[3] & termios.ECHO)

    def final(self, informe):
        estado, eco = informe.readline().split()
        return int(estado), eco == "1"

    def test_cada_senal_que_lo_termina_devuelve_el_eco(self):
        for senal in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP, signal.SIGALRM,
                      signal.SIGUSR1):
            with self.subTest(senal=senal.name):
                maestro, hijo, informe = self.lanzar()
                visto = [""]
                esperar_texto(maestro, "Clave: ", visto)
                self.assertFalse(self.eco(maestro))
                os.kill(hijo, senal)
                estado, eco = self.final(informe)
                self.assertTrue(os.WIFSIGNALED(estado) and os.WTERMSIG(estado) == senal, estado)
                self.assertTrue(eco, "echo left off")

    def test_detenido_devuelve_el_eco_y_al_seguir_lo_apaga(self):
        maestro, hijo, informe = self.lanzar()
        visto = [""]
        esperar_texto(maestro, "Clave: ", visto)
        os.kill(hijo, signal.SIGTSTP)
        self.assertTrue(hasta_que(lambda: estado_de(hijo) == "T"), "not stopped")
        self.assertTrue(self.eco(maestro), "echo off while stopped")
        os.kill(hijo, signal.SIGCONT)
        self.assertTrue(hasta_que(lambda: estado_de(hijo) != "T" and not self.eco(maestro)),
                        "echo not off again after SIGCONT")
        os.write(maestro, b"secreto1\n")
        esperar_texto(maestro, "Repita la clave: ", visto)
        os.write(maestro, b"secreto1\n")
        esperar_texto(maestro, "ana:$y$", visto)
        estado, eco = self.final(informe)
        self.assertEqual(os.waitstatus_to_exitcode(estado), 0)
        self.assertTrue(eco)
        self.assertNotIn("secreto1", visto[0])


def correr(*args, espera=20):
    return subprocess.run([SERVIDOR, *args], capture_output=True, text=True, timeout=espera,
                          stdin=subprocess.DEVNULL)


class Chequeo(unittest.TestCase):
    """zodere4-server -t, and the start-up refusals it shares with a real start."""

    def setUp(self):
        self.sitio = Sitio()
        self.addCleanup(self.sitio.limpiar)
        self.conf = os.path.join(self.sitio.dir, "sitio")

    def ajustes(self, *cambios, extra=""):
        texto = self.sitio.ajustes(puerto_libre())
        for viejo, nuevo in cambios:
            self.assertIn(viejo, texto)
            texto = texto.replace(viejo, nuevo, 1)
        self.sitio.escribir("sitio.conf", texto + extra)

    def arrancar(self):
        """A real start that is expected to be refused: (status, stderr)."""
        p = subprocess.Popen([SERVIDOR, "-c", self.conf], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
        try:
            _, errores = p.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            self.fail("the server started instead of refusing its settings")
        return p.returncode, errores

    def test_t_con_ajustes_buenos_no_toma_el_puerto(self):
        self.ajustes()
        with socket_ocupado() as puerto:
            texto = self.sitio.leer("sitio.conf").decode()
            self.sitio.escribir("sitio.conf", re.sub(r"server.puerto = \d+", f"server.puerto = {puerto}", texto))
            r = correr("-t", "-c", self.conf)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertRegex(r.stdout, r"\Asettings ok: [^\n]+\n\Z")
        # Nothing opened for writing either.
        for archivo in ("accesos.log", "traza.log"):
            self.assertFalse(os.path.exists(os.path.join(self.sitio.dir, archivo)), archivo)

    def test_t_da_una_linea_por_problema(self):
        self.ajustes(("server.puerto = ", "server.puerto = 80x\n#"),
                     ("server.mime = mime.tab", "server.mime = falta.tab"),
                     ("server.cgi.tiempo = 10", "server.cgi.tiempo = 10 "),
                     ("server.traza = traza.log", "server.traza = no-hay/traza.log"),
                     ("server.pagina = ./index.html\n", ""),
                     ("noesta.html", "noesta.html "),
                     extra="server.direccion = localhost\n"
                           "server.cgi.max.salida = mucho\n"
                           "server.modulo.falta = ./no-existe.so /falta\n"
                           "server.modulo.sin = libc.so.6 /sin\n"
                           "server.modulo.vacio = /solo\n")
        r = correr("-t", "-c", self.conf)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        esperadas = [
            "missing required setting server.pagina in ",
            "server.direccion 'localhost' is not a numeric IPv4 or IPv6 address",
            "setting server.puerto must be a whole number from 1 to 65535, not '80x'",
            "setting server.cgi.tiempo must be a whole number from 0 to 86400 with nothing after it, not '10 '",
            "setting server.cgi.max.salida must be a whole number from 1 to 1073741824 with nothing after it",
            "cannot read MIME table " + os.path.join(self.sitio.dir, "falta.tab") + ": No such file",
            "trace file folder " + os.path.join(self.sitio.dir, "no-hay") + " does not exist",
            "module falta: ",
            "module sin: libc.so.6 lacks app_ini, app_get or app_fin",
            "setting server.modulo.vacio needs a library and at least one resource",
        ]
        lineas = r.stderr.splitlines()
        for esperada in esperadas:
            with self.subTest(esperada):
                self.assertEqual(sum(esperada in l for l in lineas), 1, r.stderr)
        self.assertEqual(len(lineas), len(esperadas) + 1, r.stderr)  # and one warning, below
        self.assertIn("zodere4-server: warning: setting server.pagina.no.encontrada ends in blanks", r.stderr)

    def test_arranque_rechazado(self):
        www = os.path.join(self.sitio.dir, "www")
        os.symlink(www, os.path.join(self.sitio.dir, "enlace"))
        casos = [
            ("number with a blank after it", ("server.cgi.tiempo = 10", "server.cgi.tiempo = 1 "),
             "setting server.cgi.tiempo must be a whole number"),
            ("number that does not parse", ("server.cgi.tiempo = 10", "server.cgi.max.salida = 64M"),
             "setting server.cgi.max.salida must be a whole number"),
            ("trace in the root", ("server.traza = traza.log", "server.traza = www/traza.log"),
             f"the trace file {self.sitio.dir}/www/traza.log is inside the document root {www}"),
            ("trace through a link to the root", ("server.traza = traza.log", "server.traza = enlace/t.log"),
             f"the trace file {self.sitio.dir}/enlace/t.log is inside the document root"),
            ("access log in the root", ("server.log.accesos = accesos.log", "server.log.accesos = www/a.log"),
             "the access log "),
            ("accounts in the root", ("app4.cuentas = cuentas", "app4.cuentas = www/cgi-bin/cuentas"),
             "the accounts file "),
            ("no share of memory", ("server.cgi.tiempo = 10", "server.max.memoria.ip = 0"),
             "setting server.max.memoria.ip must be a whole number from 1 to "),
            ("an index with a '/'", ("server.cgi.tiempo = 10", "server.indice = ../index.html"),
             "setting server.indice must name a file in a folder"),
            ("an index that is '..'", ("server.cgi.tiempo = 10", "server.indice = .."),
             "setting server.indice must name a file in a folder"),
        ]
        for nombre, cambio, esperado in casos:
            with self.subTest(nombre):
                self.ajustes(cambio)
                rc, errores = self.arrancar()
                self.assertEqual(rc, 1)
                self.assertIn(esperado, errores)
                self.assertEqual(len(errores.strip().splitlines()), 1, errores)
                self.assertFalse(os.path.exists(os.path.join(www, "traza.log")))

    def test_ajustes_dentro_de_la_raiz(self):
        self.ajustes(("server.raiz = www", "server.raiz = ."))
        rc, errores = self.arrancar()
        self.assertEqual(rc, 1)
        self.assertIn(f"the settings file {self.conf}.conf is inside the document root", errores)

    def test_valor_con_blancos_al_final_avisa_y_arranca(self):
        self.sitio.extra = "server.cgi.extension = .cgi \t\n"
        self.ajustes()
        r = correr("-t", "-c", self.conf)
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"\Asettings ok: [^\n]+\n\Z")
        self.assertEqual(r.stderr, "zodere4-server: warning: setting server.cgi.extension ends in blanks, which "
                                   "are part of its value: '.cgi \t'\n")
        self.sitio.arrancar()
        self.assertIn("warning: setting server.cgi.extension ends in blanks", self.sitio.errores())

    def test_nombre_de_ajustes_mas_largo_que_el_que_lee_la_biblioteca(self):
        # The library keeps 255 bytes of the name: it would read the ".co" file.
        nombre = "s" * (257 - len(self.sitio.dir) - 1 - len(".conf"))
        largo = os.path.join(self.sitio.dir, nombre)
        self.assertEqual(len(largo + ".conf"), 257)
        self.sitio.escribir(nombre + ".conf", self.sitio.ajustes(puerto_libre()))
        self.sitio.escribir(nombre + ".co", self.sitio.ajustes(puerto_libre()))
        self.conf = largo
        rc, errores = self.arrancar()
        self.assertEqual(rc, 1)
        self.assertEqual(errores, "zodere4-server: settings file name is 257 bytes long; the library keeps 255 "
                                  f"at most: {largo}.conf\n")
        self.assertEqual(correr("-t", "-c", largo).returncode, 1)


class socket_ocupado:
    """A loopback port held by the test while the block runs."""

    def __enter__(self):
        self.s = socket.socket()
        self.s.bind(("127.0.0.1", 0))
        self.s.listen(1)
        return self.s.getsockname()[1]

    def __exit__(self, *_):
        self.s.close()


class ArranqueEspecial(unittest.TestCase):
    """A server started by a shell that closes descriptors first, and under
    a given descriptor limit."""

    def arrancar_con(self, cerrar="", limite=None, extra=""):
        sitio = Sitio(extra)
        self.addCleanup(sitio.limpiar)
        for _ in range(5):
            sitio.puerto = puerto_libre()
            sitio.escribir("sitio.conf", sitio.ajustes(sitio.puerto))
            sitio.salida = open(os.path.join(sitio.dir, "stderr.txt"), "w+")
            sitio.proceso = subprocess.Popen(
                ["/bin/sh", "-c", f'exec "$0" "$@" {cerrar}', SERVIDOR, "-c", os.path.join(sitio.dir, "sitio")],
                stdout=sitio.salida, stderr=sitio.salida,
                preexec_fn=(lambda: resource.setrlimit(resource.RLIMIT_NOFILE, limite)) if limite else None)
            if sitio.esperar_puerto():
                return sitio
            sitio.proceso.wait(10)
            sitio.salida.close()
        self.fail("the server did not start")

    def descriptores_del_cgi(self, sitio):
        _, _, cuerpo = separar(pedir(sitio.puerto, b"GET /fds.cgi HTTP/1.1\r\nHost: x\r\n\r\n"))
        return dict(l.split(" ", 1) for l in cuerpo.decode().splitlines())

class Descriptores(ArranqueEspecial):
    """Started with standard descriptors closed, the server still serves, and
    a GET program still gets /dev/null as its standard input."""

    def test_sin_entrada_estandar(self):
        sitio = self.arrancar_con("<&-")
        self.assertEqual(self.descriptores_del_cgi(sitio).get("0"), "/dev/null")
        self.assertEqual(sitio.parar(), 0)

    def test_sin_salida_ni_error_estandar(self):
        sitio = self.arrancar_con(">&- 2>&-")
        estado, _, cuerpo = separar(pedir(sitio.puerto, b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n"))
        self.assertEqual((estado, cuerpo), ("HTTP/1.1 200 OK", b"hola\n"))
        fds = self.descriptores_del_cgi(sitio)
        self.assertEqual((fds.get("0"), fds.get("2")), ("/dev/null", "/dev/null"))
        sitio.traza_con(b"util_peticion(): [Host]=[x]")
        self.assertEqual(sitio.parar(), 0)


class Limites(ArranqueEspecial):
    """The descriptor limit: raised to the hard one, and connections capped so
    that serving a file or a program never runs out of descriptors."""

    def test_el_limite_blando_sube_al_duro(self):
        sitio = self.arrancar_con(limite=(64, 4096))
        with open(f"/proc/{sitio.proceso.pid}/limits") as f:
            linea = next(l for l in f if l.startswith("Max open files"))
        self.assertEqual(linea.split()[3:5], ["4096", "4096"])
        self.assertNotIn("lowered", sitio.errores())
        self.assertEqual(sitio.parar(), 0)

    def test_con_pocos_descriptores_todo_se_sirve(self):
        # 64 kept, and one socket for each of the two CGI workers and the module.
        sitio = self.arrancar_con(limite=(96, 96), extra="server.cgi.procesos = 2\n")
        self.assertIn("zodere4-server: warning: server.max.conexiones lowered from 512 to 14: the descriptor "
                      "limit is 96 and 67 stay for files, pipes and workers", sitio.errores())
        # More clients at once than the server has descriptors: each waits
        # its turn, none gets a 404 for a file that exists.
        clientes = []
        for _ in range(120):
            c = socket.create_connection(("127.0.0.1", sitio.puerto), timeout=20)
            c.sendall(b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            clientes.append(c)
        estados = []
        for c in clientes:
            partes = []
            while d := c.recv(65536):
                partes.append(d)
            c.close()
            estados.append(b"".join(partes).split(b"\r\n", 1)[0].decode())
        self.assertEqual(estados, ["HTTP/1.1 200 OK"] * len(clientes))
        self.assertEqual(sitio.parar(), 0)


# A CGI program that leaves a child behind, which outlives it.
CGI_HUERFANO = """#!/bin/sh
/bin/sleep 0.1 </dev/null >/dev/null 2>&1 &
printf 'Content-Type: text/plain\\r\\n\\r\\nhecho\\n'
"""

# Makes the server inherit orphans, as PID 1 of a container does, then runs it.
SUBREAPER = ("import ctypes, os, sys\n"
             "ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER\n"
             "os.execv(sys.argv[1], sys.argv[1:])\n")


def hijos_llamados(pid, nombre):
    """(pid, state) of the children of `pid` whose command is `nombre`."""
    return [(p, estado) for p, (padre, n, estado) in procesos_del_sistema().items() if padre == pid and n == nombre]


class Huerfanos(unittest.TestCase):
    """A server that inherits the orphans of its CGI programs reaps them."""

    def test_no_quedan_zombis(self):
        sitio = Sitio()
        self.addCleanup(sitio.limpiar)
        sitio.escribir("www/cgi-bin/huerfano.cgi", CGI_HUERFANO, modo=0o755)
        sitio.puerto = puerto_libre()
        sitio.escribir("sitio.conf", sitio.ajustes(sitio.puerto))
        sitio.salida = open(os.path.join(sitio.dir, "stderr.txt"), "w+")
        sitio.proceso = subprocess.Popen(
            [sys.executable, "-c", SUBREAPER, SERVIDOR, "-c", os.path.join(sitio.dir, "sitio")],
            stdout=subprocess.DEVNULL, stderr=sitio.salida)
        self.assertTrue(sitio.esperar_puerto(), sitio.errores())
        for _ in range(5):
            estado, _, cuerpo = separar(pedir(sitio.puerto, b"GET /huerfano.cgi HTTP/1.1\r\nHost: x\r\n\r\n"))
            self.assertEqual((estado, cuerpo), ("HTTP/1.1 200 OK", b"hecho\n"))
        pid = sitio.proceso.pid
        self.assertTrue(hasta_que(lambda: not hijos_llamados(pid, "sleep"), espera=10),
                        f"left behind: {hijos_llamados(pid, 'sleep')}")
        # Its CGI programs still work after the reaping.
        estado, _, _ = separar(pedir(sitio.puerto, b"GET /huerfano.cgi HTTP/1.1\r\nHost: x\r\n\r\n"))
        self.assertEqual(estado, "HTTP/1.1 200 OK")
        self.assertEqual(sitio.parar(), 0)


# Another loopback address than the start-up probe's, so only the test's
# own connections count against the limit.
DESDE = ("127.0.0.2", 0)


def pedir_o_nada(puerto):
    """The answer to a GET of /hola.txt from DESDE, or b"" when the connection was reset."""
    try:
        with socket.create_connection(("127.0.0.1", puerto), timeout=5, source_address=DESDE) as s:
            s.sendall(b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            return pedir_todo(s)
    except ConnectionResetError:
        return b""


class Abusos(unittest.TestCase):
    """Clients that would hold the server's connections: a body sent a byte
    at a time, too many connections from one address."""

    def servidor(self, extra=""):
        sitio = Sitio(extra)
        self.addCleanup(sitio.limpiar)
        return sitio.arrancar()

    def test_un_cuerpo_mas_lento_que_el_minimo_recibe_408(self):
        sitio = self.servidor()  # server.tiempo.espera = 2
        # Past the 2 s wait a body must keep coming at 500 bytes a second: one
        # client sends 800 a second and is served, the other a byte now and
        # then (never pausing as long as the wait) and is cut.
        cabeza = b"POST /hola.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\n\r\n"
        rapido, lento = (socket.create_connection(("127.0.0.1", sitio.puerto), timeout=5) for _ in range(2))
        for c in (rapido, lento):
            c.sendall(cabeza)
        respuestas = {rapido: b"", lento: b""}
        cuando = {}
        inicio = time.monotonic()
        enviado, paso = 0, 0
        while len(cuando) < 2 and time.monotonic() - inicio < 15:
            if rapido not in cuando and enviado < 4000:
                rapido.sendall(b"r" * 80)
                enviado += 80
            if lento not in cuando and paso % 4 == 0:
                try:
                    lento.sendall(b"l")
                except OSError:
                    pass
            paso += 1
            for c in select.select([c for c in respuestas if c not in cuando], [], [], 0.1)[0]:
                d = c.recv(65536)
                respuestas[c] += d
                if not d:
                    cuando[c] = time.monotonic() - inicio
        self.assertTrue(respuestas[rapido].startswith(b"HTTP/1.1 200 OK\r\n"), respuestas[rapido][:80])
        self.assertTrue(respuestas[lento].startswith(b"HTTP/1.1 408 "), respuestas[lento][:80])
        self.assertGreater(cuando[lento], 1.5)
        self.assertLess(cuando[lento], 6)
        for c in respuestas:
            c.close()

    def test_conexiones_por_direccion(self):
        sitio = self.servidor("server.max.conexiones.ip = 2\n")
        quietas = [socket.create_connection(("127.0.0.1", sitio.puerto), timeout=5, source_address=DESDE)
                   for _ in range(2)]
        for q in quietas:
            q.sendall(b"GET /hola.txt HTTP/1.1\r\n")
        # Accepted in the order they came, so the third is the one refused.
        r = pedir_o_nada(sitio.puerto)
        # Refused at once: a 503 when the client's socket took it in time.
        if r:
            self.assertTrue(r.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"), r[:80])
            self.assertIn(b"\r\nRetry-After: 1\r\n", r)
        quietas[0].sendall(b"Host: x\r\n\r\n")
        self.assertTrue(pedir_todo(quietas[0]).endswith(b"\r\n\r\nhola\n"))
        # Once the server has closed that one, there is room again.
        self.assertTrue(hasta_que(lambda: pedir_o_nada(sitio.puerto).endswith(b"\r\n\r\nhola\n"), espera=5))
        quietas[1].close()
        self.assertEqual(sitio.parar(), 0)


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)) * 1024


class CuerposEnMemoria(unittest.TestCase):
    """Request bodies count in server.max.memoria: past it, no new body is
    read, and every request is still served in turn."""

    def test_cuerpos_pendientes_no_llenan_la_memoria(self):
        sitio = Sitio("server.max.memoria = 1048576\nserver.tiempo.espera = 30\n")
        self.addCleanup(sitio.limpiar)
        sitio.arrancar()
        largo = 4 << 20
        cabeza = f"POST /hola.txt HTTP/1.1\r\nHost: x\r\nContent-Length: {largo}\r\n\r\n".encode()
        antes = rss(sitio.proceso.pid)
        clientes = []
        for _ in range(10):
            c = socket.create_connection(("127.0.0.1", sitio.puerto), timeout=30)
            c.sendall(cabeza)
            c.setblocking(False)
            enviado = 0
            try:
                while enviado < largo // 2:
                    enviado += c.send(b"c" * min(65536, largo // 2 - enviado))
            except BlockingIOError:
                pass
            clientes.append((c, enviado))
        time.sleep(1.5)
        # Half of every body sent: 20 MiB held without the budget.  The
        # bound leaves room for the sanitizers' quarantine of freed blocks,
        # which put the growth right at 8 MiB under load.
        crecio = rss(sitio.proceso.pid) - antes
        self.assertLess(crecio, 12 << 20, crecio)
        respuestas = [None] * len(clientes)

        def terminar(i, c, enviado):
            c.setblocking(True)
            c.sendall(b"c" * (largo - enviado))
            respuestas[i] = pedir_todo(c)

        hilos = [threading.Thread(target=terminar, args=(i, c, e)) for i, (c, e) in enumerate(clientes)]
        for h in hilos:
            h.start()
        for h in hilos:
            h.join(60)
        for r in respuestas:
            self.assertIsNotNone(r)
            self.assertTrue(r.startswith(b"HTTP/1.1 200 OK\r\n") and r.endswith(b"\r\n\r\nhola\n"), r[:80])
        self.assertEqual(sitio.parar(), 0)


# Writes an answer of 8 MiB: more than a socket's send buffer takes (4 MiB at
# most), so most of it stays held, several times a budget of 1 MiB.
CGI_GRANDE = """#!/bin/sh
printf 'Content-Type: text/plain\\r\\n\\r\\n'
head -c 8388608 /dev/zero | tr '\\0' g
"""


def respuesta_o_nada(s, espera):
    """What `s` gets until its close, or None when nothing came within `espera`."""
    if not select.select([s], [], [], espera)[0]:
        return None
    return pedir_todo(s)


class ReparteMemoria(unittest.TestCase):
    """No client address holds more than server.max.memoria.ip of the budget:
    its own next request waits, at most server.tiempo.espera, then gets 503,
    while other addresses are served."""

    def servidor(self):
        # A share of 256 KiB, the default quarter of the budget.
        sitio = Sitio("server.max.memoria = 1048576\nserver.tiempo.espera = 3\n")
        sitio.escribir("www/cgi-bin/grande.cgi", CGI_GRANDE, modo=0o755)
        self.addCleanup(sitio.limpiar)
        return sitio.arrancar()

    def esperada_y_ajena(self, sitio, pedido):
        """Sends `pedido` from 127.0.0.1, which holds its share, then a small
        POST from DESDE: that one is answered, the first waits, then 503."""
        inicio = time.monotonic()
        esperada = socket.create_connection(("127.0.0.1", sitio.puerto), timeout=10)
        esperada.sendall(pedido)
        ajena = socket.create_connection(("127.0.0.1", sitio.puerto), timeout=10, source_address=DESDE)
        ajena.sendall(b"POST /hola.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n")
        time.sleep(0.2)
        ajena.sendall(b"12345")
        r = respuesta_o_nada(ajena, 2)
        self.assertIsNotNone(r, "another address's request waited")
        self.assertTrue(r.startswith(b"HTTP/1.1 200 OK\r\n") and r.endswith(b"\r\n\r\nhola\n"), r[:80])
        r = respuesta_o_nada(esperada, 8)
        self.assertIsNotNone(r, "the waiting request had no deadline")
        estado, cabeceras, _ = separar(r)
        self.assertEqual(estado, "HTTP/1.1 503 Service Unavailable")
        self.assertIn(("Retry-After", "1"), cabeceras)
        # It waited for its address's share, not for its own client.
        self.assertGreater(time.monotonic() - inicio, 2)
        sitio.registro_con(b" 503 ")

    def test_cuerpos_recibidos(self):
        sitio = self.servidor()
        # 300 KiB of a body of 1 MiB (the whole budget, declared) arrive and
        # the rest trickles: only what arrived counts, past its share.
        largo = 1 << 20
        grande = socket.create_connection(("127.0.0.1", sitio.puerto), timeout=10)
        grande.sendall(b"POST /hola.txt HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % largo)
        grande.sendall(b"g" * (300 << 10))
        # All of it taken by the server before the next request comes.
        esperar(lambda: fcntl.ioctl(grande, termios.TIOCOUTQ, b"\0\0\0\0") == b"\0\0\0\0", que="the body sent")
        time.sleep(0.3)
        enviado = [300 << 10]

        def gotear():
            if enviado[0] >= largo - 4096:
                return False
            grande.sendall(b"g" * 4096)
            enviado[0] += 4096
            return True

        # Its body follows its head: it waits for the share held by the first.
        with a_cada(0.2, gotear):
            self.esperada_y_ajena(sitio, b"POST /hola.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n")
        # The body that holds the share was read on all along.
        grande.sendall(b"g" * (largo - enviado[0]))
        self.assertTrue(pedir_todo(grande).endswith(b"\r\n\r\nhola\n"))
        self.assertEqual(sitio.parar(), 0)

    def test_respuestas_de_un_lector_lento(self):
        sitio = self.servidor()
        lector = socket.socket()
        lector.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        lector.settimeout(10)
        lector.connect(("127.0.0.1", sitio.puerto))
        lector.sendall(b"GET /grande.cgi HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(lector.recv(4096).startswith(b"HTTP/1.1 200 OK\r\n"))
        # Slow, never stalled: its answer stays held and alive.
        with a_cada(0.1, lambda: bool(lector.recv(4096))):
            self.esperada_y_ajena(sitio, b"GET /grande.cgi HTTP/1.1\r\nHost: x\r\n\r\n")
        lector.close()
        self.assertEqual(sitio.parar(), 0)


class LimiteModulos(unittest.TestCase):
    """One client address gets server.limite.modulos module requests a
    second; past it 429, while files and other addresses are served."""

    def test_429_pasado_el_limite(self):
        # One a second: the second call at once is refused, however slow the machine.
        sitio = Sitio("server.limite.modulos = 1\n", modulo_prueba=True)
        self.addCleanup(sitio.limpiar)
        sitio.arrancar()
        pedido = b"GET /prueba HTTP/1.1\r\nHost: x\r\n\r\n"
        self.assertEqual(separar(pedir(sitio.puerto, pedido))[0], "HTTP/1.1 200 OK")
        estado, cabeceras, _ = separar(pedir(sitio.puerto, pedido))
        self.assertEqual(estado, "HTTP/1.1 429 Too Many Requests")
        self.assertIn(("Retry-After", "1"), cabeceras)
        self.assertTrue(pedir(sitio.puerto, b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n").endswith(b"\r\n\r\nhola\n"))
        with socket.create_connection(("127.0.0.1", sitio.puerto), timeout=5, source_address=DESDE) as otra:
            otra.sendall(pedido)
            self.assertTrue(pedir_todo(otra).startswith(b"HTTP/1.1 200 OK\r\n"))
        time.sleep(1.1)
        # The refused call never reached the module: this is its third.
        self.assertTrue(pedir(sitio.puerto, pedido).endswith(b"\r\n\r\nprueba 3 GET /prueba largo=0\n"))
        sitio.registro_con(b'"GET /prueba HTTP/1.1" 429 ')
        self.assertEqual(sitio.parar(), 0)

    def test_head_pasado_el_limite_sin_cuerpo(self):
        sitio = Sitio("server.limite.modulos = 1\n", modulo_prueba=True)
        self.addCleanup(sitio.limpiar)
        sitio.arrancar()
        head = b"HEAD /prueba HTTP/1.1\r\nHost: x\r\n\r\n"
        self.assertTrue(pedir(sitio.puerto, head).startswith(b"HTTP/1.1 200 OK\r\n"))
        # Both within the second, so both refused.
        rechazo_head = pedir(sitio.puerto, head)
        rechazo_get = pedir(sitio.puerto, b"GET /prueba HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(rechazo_get.startswith(b"HTTP/1.1 429 Too Many Requests\r\n"), rechazo_get)
        cabeza = rechazo_get[:rechazo_get.index(b"\r\n\r\n") + 4]
        self.assertGreater(len(rechazo_get), len(cabeza))
        self.assertEqual(sin_fecha(rechazo_head), sin_fecha(cabeza))
        sitio.registro_con(b'"HEAD /prueba HTTP/1.1" 429 -\n')
        self.assertEqual(sitio.parar(), 0)


def pedir_todo(s):
    partes = []
    while d := s.recv(65536):
        partes.append(d)
    s.close()
    return b"".join(partes)


if __name__ == "__main__":
    unittest.main()
