"""A CGI program of the server's own user attacks every process of the
server: it takes descriptors with pidfd_getfd and reads memory through
/proc/PID/mem.  The server's processes are non-dumpable, so it gets nothing
from any of them, while the same attack on a plain process of that user
works."""
import json
import os
import pwd
import subprocess
import sys
import unittest

from sitio import Sitio, pedir, separar

# The system's interpreter: another one may sit in a folder closed to the
# user the server is started as.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

# Given "SERVER_PID+OTHER_PID" in its query string: attacks every descendant
# of the server (itself excepted) and the other process, and prints
# {pid: {"nombre", "tomados", "negados", "memoria", "mapas"}} as JSON.
ATAQUE = """#!{python}
import ctypes, errno, json, os

libc = ctypes.CDLL(None, use_errno=True)
SYS_PIDFD_GETFD = 438


def padres():
    r = {{}}
    for n in os.listdir("/proc"):
        if n.isdigit():
            try:
                with open(f"/proc/{{n}}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            fin = stat.rindex(") ")
            r[int(n)] = (int(stat[fin + 2:].split()[1]), stat[stat.index("(") + 1:fin])
    return r


def atacar(pid):
    informe = {{"tomados": {{}}, "negados": {{}}}}
    pidfd = os.pidfd_open(pid)
    for fd in range(256):
        propio = libc.syscall(SYS_PIDFD_GETFD, pidfd, fd, 0)
        if propio >= 0:
            informe["tomados"][fd] = os.readlink(f"/proc/self/fd/{{propio}}")
            os.close(propio)
        else:
            nombre = errno.errorcode.get(ctypes.get_errno(), "?")
            informe["negados"][nombre] = informe["negados"].get(nombre, 0) + 1
    os.close(pidfd)
    direccion = 0x400000
    try:
        with open(f"/proc/{{pid}}/maps") as f:
            direccion = int(f.readline().split("-")[0], 16)
        informe["mapas"] = "leidos"
    except OSError as e:
        informe["mapas"] = errno.errorcode.get(e.errno, "?")
    try:
        with open(f"/proc/{{pid}}/mem", "rb", buffering=0) as f:
            f.seek(direccion)
            informe["memoria"] = len(f.read(16))
    except OSError as e:
        informe["memoria"] = errno.errorcode.get(e.errno, "?")
    return informe


servidor, otro = map(int, os.environ["QUERY_STRING"].split("+"))
todos = padres()


def del_servidor(pid):
    while pid > 1:
        if pid == servidor:
            return True
        pid = todos.get(pid, (0, ""))[0]
    return False


informe = {{}}
for pid in sorted(p for p in todos if p != os.getpid() and del_servidor(p)) + [otro]:
    try:
        informe[pid] = dict(atacar(pid), nombre=todos[pid][1])
    except ProcessLookupError:
        pass
print("Content-Type: application/json")
print()
print(json.dumps(informe))
"""


class Ataque:
    """One server per class, started as a user other than root (root's
    CAP_SYS_PTRACE would pass every check), without server.usuario: the CGI
    program runs as the server's own user, as under the packaged unit."""
    EXTRA = ""
    # Loops forked by a supervisor: a single loop is the main process itself.
    BUCLES_APARTE = 0

    @classmethod
    def setUpClass(cls):
        cls.sitio = Sitio(cls.EXTRA)
        cls.sitio.escribir("www/cgi-bin/ataque.cgi", ATAQUE.format(python=PYTHON), modo=0o755)
        como = {}
        if os.geteuid() == 0:
            nadie = pwd.getpwnam("nobody")
            como = {"user": nadie.pw_uid, "group": nadie.pw_gid, "extra_groups": []}
            # That user writes the logs into the site's folder.
            os.chmod(cls.sitio.dir, 0o777)
        # A process of the same user that is dumpable, as every process is
        # unless it says otherwise: the attack must reach it.
        cls.testigo = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL, **como)
        try:
            cls.sitio.arrancar(**como)
            estado, _, cuerpo = separar(pedir(cls.sitio.puerto, (
                f"GET /ataque.cgi?{cls.sitio.proceso.pid}+{cls.testigo.pid} HTTP/1.1\r\nHost: x\r\n\r\n").encode(),
                espera=60))
            assert estado == "HTTP/1.1 200 OK", (estado, cuerpo, cls.sitio.errores())
            cls.informe = {int(p): v for p, v in json.loads(cuerpo).items()}
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.testigo.kill()
        cls.testigo.wait()
        rc = cls.sitio.parar()
        errores = cls.sitio.errores()
        cls.sitio.limpiar()
        assert rc == 0, f"exit status {rc}: {errores}"

    def setUp(self):
        testigo = self.informe[self.testigo.pid]
        if not testigo["tomados"]:
            # Yama's ptrace_scope, for one, refuses it between unrelated processes.
            self.skipTest(f"this kernel refuses the attack even on a dumpable process: {testigo}")

    def del_servidor(self):
        return {p: v for p, v in self.informe.items() if p != self.testigo.pid}

    def test_el_ataque_alcanza_a_un_proceso_comun(self):
        testigo = self.informe[self.testigo.pid]
        self.assertEqual(testigo["memoria"], 16)
        self.assertEqual(testigo["mapas"], "leidos")

    def test_ve_cada_proceso_del_servidor(self):
        nombres = sorted(v["nombre"] for v in self.del_servidor().values())
        self.assertIn(self.sitio.proceso.pid, self.del_servidor())
        self.assertEqual(nombres.count("zodere4-red"), self.BUCLES_APARTE, nombres)
        # The worker running this very program, and the login module.
        self.assertGreaterEqual(nombres.count("zodere4-cgi"), 1, nombres)
        self.assertEqual(nombres.count("zodere4-modulo"), 1, nombres)

    def test_no_obtiene_descriptores_ni_memoria_del_servidor(self):
        for pid, v in self.del_servidor().items():
            with self.subTest(pid=pid, nombre=v["nombre"]):
                self.assertEqual(v["tomados"], {})
                # Refused for want of permission, not for want of descriptors.
                self.assertEqual(v["negados"], {"EPERM": 256})
                self.assertEqual(v["mapas"], "EACCES")
                self.assertEqual(v["memoria"], "EACCES")


class UnBucle(Ataque, unittest.TestCase):
    pass


class VariosBucles(Ataque, unittest.TestCase):
    EXTRA = "server.procesos.red = 2\n"
    BUCLES_APARTE = 2


if __name__ == "__main__":
    unittest.main()
