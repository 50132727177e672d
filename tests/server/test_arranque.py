"""Black-box tests of zodere4-server's start: the settings listing goes
where the trace goes, the terminal gets one line, the loops and workers
follow the CPUs the server may use, and a server started as root serves as
the user its settings name."""
import grp
import os
import pwd
import re
import shutil
import signal
import subprocess
import time
import unittest

from sitio import SERVIDOR, Sitio, esperar, pedir, procesos_del_sistema, puerto_libre, separar

# Who runs the CGI program: real user, real group, every group.
CGI_ID = """#!/bin/sh
printf 'Content-Type: text/plain\\r\\n\\r\\n%s %s %s\\n' "$(/usr/bin/id -ru)" "$(/usr/bin/id -rg)" "$(/usr/bin/id -G)"
"""


class Silencio(unittest.TestCase):

    def arrancar_capturando(self, traza):
        """Runs a site's server with standard output and error in files; gives
        (stdout, stderr, trace file) after a clean stop."""
        sitio = Sitio(extra=f"server.traza = {traza}\n")
        self.addCleanup(sitio.limpiar)
        sitio.puerto = puerto_libre()
        sitio.escribir("sitio.conf", sitio.ajustes(sitio.puerto))
        salida = open(os.path.join(sitio.dir, "stdout.txt"), "w+b")
        self.addCleanup(salida.close)
        sitio.salida = open(os.path.join(sitio.dir, "stderr.txt"), "w+")
        sitio.proceso = subprocess.Popen([SERVIDOR, "-c", os.path.join(sitio.dir, "sitio")],
                                         stdin=subprocess.DEVNULL, stdout=salida, stderr=sitio.salida)
        self.assertTrue(sitio.esperar_puerto(), sitio.errores())
        # The port takes connections a little before the line is written.
        limite = time.monotonic() + 10
        while "serving" not in sitio.errores() and time.monotonic() < limite:
            time.sleep(0.02)
        errores_al_servir = sitio.errores()
        self.assertEqual(sitio.parar(), 0)
        return sitio, sitio.leer("stdout.txt").decode(), errores_al_servir, sitio.leer("traza.log").decode()

    def test_el_listado_va_a_la_traza_y_la_terminal_recibe_una_linea(self):
        sitio, salida, errores, traza = self.arrancar_capturando("traza.log")
        self.assertEqual(salida, "")
        # The site sets one loop; the workers follow the CPUs of the test's run.
        self.assertRegex(errores, rf"\Azodere4-server: serving {re.escape(os.path.realpath(sitio.raiz))} on "
                                  rf"http://127\.0\.0\.1:{sitio.puerto}/ \(1 connection loop as set, \d+ CGI "
                                  rf"workers; \d+ CPUs?( by the cgroup's cpu\.max)?\)\n\Z")
        inicio = traza.index(f"ws_parametros: inicio lectura configuracion [{sitio.dir}/sitio.conf]...\n")
        listado = traza.index(f"clave [server.puerto]=[{sitio.puerto}]\n")
        # The listing stays ahead of what the modules trace when they start.
        self.assertLess(inicio, listado)
        self.assertLess(listado, traza.index("app_ini("))

    def test_con_la_traza_en_la_salida_el_listado_la_sigue(self):
        sitio, salida, errores, _ = self.arrancar_capturando("-")
        self.assertEqual(len(errores.splitlines()), 1, errores)
        self.assertIn(f"clave [server.puerto]=[{sitio.puerto}]\n", salida)
        self.assertLess(salida.index("clave [server.puerto]"), salida.index("app_ini("))


class SinProcesosDados(Sitio):
    """A site that leaves the connection loops and the CGI workers to their
    defaults, unless `extra` names them."""

    def ajustes(self, puerto):
        extra, self.extra = self.extra, ""
        base = super().ajustes(puerto)
        self.extra = extra
        return "".join(l for l in base.splitlines(keepends=True) if not l.startswith("server.procesos.red")) + extra


def cuota_del_cgroup():
    """The smallest CPU quota (whole CPUs, rounded up) on this process's
    cgroup v2 path, or None."""
    try:
        with open("/proc/self/cgroup") as f:
            ruta = next((l[3:].strip() for l in f if l.startswith("0::/")), None)
    except OSError:
        return None
    cuotas = []
    while ruta is not None:
        try:
            with open("/sys/fs/cgroup" + ruta.rstrip("/") + "/cpu.max") as f:
                cuota, periodo = f.read().split()
            if cuota != "max":
                cuotas.append(-(-int(cuota) // int(periodo)))
        except (OSError, ValueError):
            pass
        ruta = None if ruta == "/" else os.path.dirname(ruta.rstrip("/"))
    return min(cuotas, default=None)


class Procesadores(unittest.TestCase):
    """The defaults of server.procesos.red and server.cgi.procesos follow the
    CPUs the server may run on (its affinity, its cgroup's quota), and start-up
    and -t say the figures."""

    def cpus(self, cuantas, cuota_real=True):
        """`cuantas` CPUs of our own affinity, as taskset's list; a skip when
        we have fewer, or (with `cuota_real`) a cgroup quota below them."""
        propias = sorted(os.sched_getaffinity(0))
        if len(propias) < cuantas:
            self.skipTest(f"needs {cuantas} CPUs in the affinity mask, the test has {len(propias)}")
        cuota = cuota_del_cgroup() if cuota_real else None
        if cuota is not None and cuota < cuantas:
            self.skipTest(f"needs {cuantas} CPUs, the cgroup's cpu.max allows {cuota}")
        # The last ones: the first CPUs are the ones other tests crowd.
        return ",".join(map(str, propias[-cuantas:]))

    def arrancar(self, cpus, extra=""):
        sitio = SinProcesosDados(extra=extra)
        self.addCleanup(sitio.limpiar)
        sitio.puerto = puerto_libre()
        sitio.escribir("sitio.conf", sitio.ajustes(sitio.puerto))
        conf = os.path.join(sitio.dir, "sitio")
        chequeo = subprocess.run(["taskset", "-c", cpus, SERVIDOR, "-t", "-c", conf], capture_output=True,
                                 text=True, timeout=30, stdin=subprocess.DEVNULL)
        self.assertEqual(chequeo.returncode, 0, chequeo.stderr)
        sitio.salida = open(os.path.join(sitio.dir, "stderr.txt"), "w+")
        # taskset runs the server in its own process: the pid is the server's.
        sitio.proceso = subprocess.Popen(["taskset", "-c", cpus, SERVIDOR, "-c", conf], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=sitio.salida)
        self.assertTrue(sitio.esperar_puerto(), sitio.errores())
        esperar(lambda: "serving" in sitio.errores(), que="the start-up line")
        return sitio, chequeo.stdout

    def hijos(self, sitio, nombre):
        pid = sitio.proceso.pid
        return sum(1 for padre, n, estado in procesos_del_sistema().values()
                   if padre == pid and n == nombre and estado != "Z")

    def comprobar(self, cpus, figuras, bucles, trabajadores, extra=""):
        """Started on `cpus`, -t and the start-up line say `figuras`, and the
        server holds `bucles` connection loops and `trabajadores` workers."""
        sitio, chequeo = self.arrancar(cpus, extra)
        self.assertEqual(chequeo, f"settings ok: {figuras}\n")
        self.assertEqual(sitio.errores(), f"zodere4-server: serving {os.path.realpath(sitio.raiz)} on "
                                          f"http://127.0.0.1:{sitio.puerto}/ ({figuras})\n")
        # One loop is the main process itself: no zodere4-red child then.
        hijos_red = bucles if bucles > 1 else 0
        esperar(lambda: (self.hijos(sitio, "zodere4-red"), self.hijos(sitio, "zodere4-cgi")) ==
                (hijos_red, trabajadores), que=f"{hijos_red} zodere4-red and {trabajadores} zodere4-cgi children")
        self.assertEqual(pedir(sitio.puerto, b"GET /hola.txt HTTP/1.1\r\nHost: x\r\n\r\n").split(b"\r\n")[0],
                         b"HTTP/1.1 200 OK")
        self.assertEqual(sitio.parar(), 0)

    def test_un_cpu_un_bucle_y_cuatro_trabajadores(self):
        self.comprobar(self.cpus(1), "1 connection loop, 4 CGI workers; 1 CPU", 1, 4)

    def test_dos_cpus_dos_bucles(self):
        self.comprobar(self.cpus(2), "2 connection loops, 4 CGI workers; 2 CPUs", 2, 4)

    def test_tres_cpus_el_doble_de_trabajadores(self):
        self.comprobar(self.cpus(3), "3 connection loops, 6 CGI workers; 3 CPUs", 3, 6)

    def test_los_valores_dados_ganan(self):
        self.comprobar(self.cpus(1), "3 connection loops as set, 5 CGI workers as set; 1 CPU", 3, 5,
                       extra="server.procesos.red = 3\nserver.cgi.procesos = 5\n")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root and unshare")
    def test_la_cuota_del_cgroup_y_de_sus_padres(self):
        """The cgroup files are made up: /sys/fs/cgroup is a fresh tmpfs in a
        mount namespace of the server's own, holding cpu.max files on the
        server's cgroup path (its own and its parents')."""
        with open("/proc/self/cgroup") as f:
            ruta = next((l[3:].strip() for l in f if l.startswith("0::/")), "/").rstrip("/")
        cpus = self.cpus(4, cuota_real=False)
        sitio = SinProcesosDados()
        self.addCleanup(sitio.limpiar)
        sitio.escribir("sitio.conf", sitio.ajustes(puerto_libre()))
        # The own cgroup and its parent; both files on the root when the
        # server's cgroup is the root of its namespace.
        padre = os.path.dirname(ruta) if ruta else ""
        casos = [
            ("a quota of its own", {ruta: "250000 100000"}, "3 connection loops, 6 CGI workers; "
                                                             "3 CPUs by the cgroup's cpu.max"),
            ("half a CPU", {ruta: "50000 100000"}, "1 connection loop, 4 CGI workers; 1 CPU by the cgroup's cpu.max"),
            ("a quota above the affinity", {ruta: "800000 100000"}, "4 connection loops, 8 CGI workers; 4 CPUs"),
            ("no quota", {ruta: "max 100000"}, "4 connection loops, 8 CGI workers; 4 CPUs"),
        ]
        if ruta:
            casos.append(("the parent's smaller quota", {ruta: "max 100000", padre: "200000 100000"},
                          "2 connection loops, 4 CGI workers; 2 CPUs by the cgroup's cpu.max"))
        guion = ('set -e; mount -t tmpfs zodere4-prueba /sys/fs/cgroup\n'
                 'while [ "$1" != -- ]; do mkdir -p "/sys/fs/cgroup$1"; printf "%s\\n" "$2" > "/sys/fs/cgroup$1/cpu.max";'
                 ' shift 2; done; shift\nexec "$@"')
        for nombre, archivos, figuras in casos:
            with self.subTest(nombre):
                pares = [x for r, texto in archivos.items() for x in (r or "/", texto)]
                r = subprocess.run(["unshare", "-m", "sh", "-c", guion, "sh", *pares, "--", "taskset", "-c", cpus,
                                    SERVIDOR, "-t", "-c", os.path.join(sitio.dir, "sitio")],
                                   capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
                self.assertEqual((r.returncode, r.stdout), (0, f"settings ok: {figuras}\n"), r.stderr)


class Privilegios(unittest.TestCase):
    """server.usuario, server.grupo and server.permitir.root."""

    def sitio(self, extra, abierto=0o755):
        sitio = Sitio(extra=extra)
        self.addCleanup(sitio.limpiar)
        # The user served as reaches the site through these modes only.
        os.chmod(sitio.dir, abierto)
        sitio.escribir("www/cgi-bin/id.cgi", CGI_ID, modo=0o755)
        return sitio

    def get(self, sitio, recurso):
        estado, _, cuerpo = separar(pedir(sitio.puerto, f"GET {recurso} HTTP/1.1\r\nHost: x\r\n\r\n".encode()))
        return estado, cuerpo.decode()

    @unittest.skipUnless(os.geteuid() == 0, "needs root")
    def test_un_servidor_root_sirve_como_el_usuario_nombrado(self):
        nadie = pwd.getpwnam("nobody")
        demonio = grp.getgrnam("daemon").gr_gid
        casos = [
            ("user", "server.usuario = nobody\n", nadie.pw_uid, nadie.pw_gid),
            ("user and group", "server.usuario = nobody\nserver.grupo = daemon\n", nadie.pw_uid, demonio),
            ("root allowed", "", 0, 0),
        ]
        for nombre, extra, uid, gid in casos:
            with self.subTest(nombre):
                sitio = self.sitio(extra).arrancar()
                estado, cuerpo = self.get(sitio, "/id.cgi")
                self.assertEqual(estado, "HTTP/1.1 200 OK")
                ids = cuerpo.split()
                self.assertEqual(ids[:2], [str(uid), str(gid)])
                if uid != 0:
                    # Root's own supplementary groups are gone.
                    self.assertEqual(ids[2:], [str(gid)])
                    self.assertEqual(os.stat(f"/proc/{sitio.proceso.pid}").st_uid, uid)
                self.assertEqual(self.get(sitio, "/hola.txt")[0], "HTTP/1.1 200 OK")
                # Root's logs, open already, do not stop a reload as the user.
                sitio.proceso.send_signal(signal.SIGHUP)
                limite = time.monotonic() + 10
                while "reload" not in sitio.errores() and time.monotonic() < limite:
                    time.sleep(0.02)
                self.assertIn("settings reloaded from", sitio.errores())
                self.assertEqual(self.get(sitio, "/id.cgi")[1].split()[:2], [str(uid), str(gid)])
                self.assertEqual(sitio.parar(), 0)
                self.assertNotIn("warning", sitio.errores())

    @unittest.skipUnless(os.geteuid() == 0, "needs root")
    def test_root_sin_usuario_rechaza_los_programas_cgi(self):
        sitio = self.sitio("server.permitir.root = no\n").arrancar()
        self.assertEqual(self.get(sitio, "/id.cgi")[0], "HTTP/1.1 403 Forbidden")
        self.assertEqual(self.get(sitio, "/hola.txt"), ("HTTP/1.1 200 OK", "hola\n"))
        self.assertEqual(sitio.parar(), 0)
        self.assertIn("zodere4-server: warning: started as root without server.usuario: CGI programs are refused",
                      sitio.errores().splitlines()[0])

    @unittest.skipUnless(os.geteuid() == 0, "needs root")
    def test_usuario_o_grupo_que_no_existen(self):
        for extra, esperado in [("server.usuario = no-existe-zz\n", "server.usuario 'no-existe-zz': "),
                                ("server.usuario = nobody\nserver.grupo = no-existe-zz\n",
                                 "server.grupo 'no-existe-zz': ")]:
            with self.subTest(extra):
                sitio = self.sitio(extra)
                sitio.escribir("sitio.conf", sitio.ajustes(puerto_libre()))
                r = subprocess.run([SERVIDOR, "-c", os.path.join(sitio.dir, "sitio")], capture_output=True,
                                   text=True, timeout=20, stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertIn(esperado, r.stderr)

    def test_sin_ser_root_el_usuario_se_ignora_con_un_aviso(self):
        como = {}
        if os.geteuid() == 0:
            nadie = pwd.getpwnam("nobody")
            como = {"user": nadie.pw_uid, "group": nadie.pw_gid, "extra_groups": []}
        # The server writes its logs into the site's folder.
        sitio = self.sitio("server.usuario = daemon\n", abierto=0o777)
        sitio.puerto = puerto_libre()
        sitio.escribir("sitio.conf", sitio.ajustes(sitio.puerto))
        sitio.salida = open(os.path.join(sitio.dir, "stderr.txt"), "w+")
        sitio.proceso = subprocess.Popen([SERVIDOR, "-c", os.path.join(sitio.dir, "sitio")], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=sitio.salida, **como)
        self.assertTrue(sitio.esperar_puerto(), sitio.errores())
        uid = str(como.get("user", os.getuid()))
        self.assertEqual(self.get(sitio, "/id.cgi")[1].split()[0], uid)
        self.assertEqual(sitio.parar(), 0)
        self.assertIn("warning: server.usuario and server.grupo are ignored: the server was not started as root",
                      sitio.errores().splitlines()[0])


if __name__ == "__main__":
    unittest.main()
