"""A throw-away site and a real zodere4-server serving it on a free port.

The paths of the built programs come from the environment CTest sets:
ZODERE4_SERVER, ZODERE4_DEMO (the built demo site), ZODERE4_MODULO_PRUEBA
(the test module), ZODERE4_LIB (the library, also the login module) and
ZODERE4_CLAVE (the accounts tool), ZODERE4_FIXTURES (test programs).
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

SERVIDOR = os.environ.get("ZODERE4_SERVER", "")
DEMO = os.environ.get("ZODERE4_DEMO", "")
MODULO_PRUEBA = os.environ.get("ZODERE4_MODULO_PRUEBA", "")
CLAVE = os.environ.get("ZODERE4_CLAVE", "")
LIBRERIA = os.environ.get("ZODERE4_LIB", "")
FIXTURES = os.environ.get("ZODERE4_FIXTURES", "")
ENVIOS_CORTOS = os.environ.get("ZODERE4_ENVIOS_CORTOS", "")

# CGI programs written by the tests, beside the demo's built ones.
# It marks its start in the site folder, so a test knows it is running.
CGI_LENTO = """#!/bin/sh
: > {dir}/lento-empezo
/bin/sleep 1
printf 'Content-Type: text/plain\\r\\n\\r\\nlento listo\\n'
"""


def esperar(condicion, espera=20, que="the condition"):
    """Waits until condicion() is true; a bound that only catches a hang."""
    limite = time.monotonic() + espera
    while not condicion():
        if time.monotonic() > limite:
            raise AssertionError(f"{que} did not come true within {espera} s")
        time.sleep(0.02)


def puerto_libre():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sitio:
    """A temporary settings file, document root and server process."""

    def __init__(self, extra="", modulo_prueba=False, cuentas=None, entorno=None):
        self.entorno = entorno
        self.dir = tempfile.mkdtemp(prefix="zodere4-sitio-")
        self.raiz = os.path.join(self.dir, "www")
        self.cgi = os.path.join(self.raiz, "cgi-bin")
        os.makedirs(self.cgi)
        self.escribir("www/index.html", "<!DOCTYPE html><title>inicio</title><p>inicio</p>\n")
        self.escribir("www/noesta.html", "<p>no esta</p>\n")
        self.escribir("www/hola.txt", "hola\n")
        for programa in ("saludo.cgi", "mensaje.cgi"):
            os.symlink(os.path.join(DEMO, "www", "cgi-bin", programa), os.path.join(self.cgi, programa))
        self.escribir("www/cgi-bin/lento.cgi", CGI_LENTO.format(dir=self.dir), modo=0o755)
        os.symlink(os.path.join(FIXTURES, "cgi_descriptores"), os.path.join(self.cgi, "fds.cgi"))
        self.escribir("mime.tab", ".html\ttext/html\n.txt\ttext/plain\n")
        self.marca = os.path.join(self.dir, "marca-fin")
        self.usuario = self.clave = None
        if cuentas:
            self.usuario, self.clave = crear_cuenta(os.path.join(self.dir, "cuentas"), cuentas)
        self.extra = extra
        self.modulo_prueba = modulo_prueba
        self.proceso = None
        self.puerto = None

    def escribir(self, relativo, texto, modo=0o644):
        ruta = os.path.join(self.dir, relativo)
        with open(ruta, "wb") as f:
            f.write(texto.encode() if isinstance(texto, str) else texto)
        os.chmod(ruta, modo)
        return ruta

    def ajustes(self, puerto):
        lineas = [
            f"server.puerto = {puerto}",
            "server.raiz = www",
            "server.mime = mime.tab",
            "server.log.accesos = accesos.log",
            "server.traza = traza.log",
            "server.pagina = ./index.html",
            "server.pagina.no.encontrada = ./noesta.html",
            "server.cgi.extension = .cgi",
            "server.directorio.cgi = ./cgi-bin",
            "server.cgi.tiempo = 10",
            "server.tiempo.espera = 2",
            f"server.modulo.app4 = {LIBRERIA} /app4.login /app4.logoff",
            "app4.cuentas = cuentas",
            # The tests may run as root; the user a server drops to is tested on its own.
            "server.permitir.root = si",
            # Answers close their connection, so a test reads to the close;
            # kept connections are tested on their own (EXTRA turns them on).
            "server.conexion.persistente = no",
            # One connection loop, so counters, limits and log order are one
            # process's; several loops are tested on their own.
            "server.procesos.red = 1",
        ]
        if self.modulo_prueba:
            lineas += [f"server.modulo.prueba = {MODULO_PRUEBA} /prueba /otra/prueba",
                       f"prueba.marca = {self.marca}"]
        return "\n".join(lineas) + "\n" + self.extra

    def variables(self):
        """The server's environment: ours, with `entorno` added.  A library
        preloaded before the sanitizers' runtime is let be."""
        if not self.entorno:
            return None
        v = dict(os.environ, **self.entorno)
        if "LD_PRELOAD" in self.entorno:
            v["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        return v

    def arrancar(self, **como):
        """Starts the server on a free port; `como` goes to Popen (user,
        group, extra_groups: a server started as another user)."""
        for _ in range(5):
            self.puerto = puerto_libre()
            self.escribir("sitio.conf", self.ajustes(self.puerto))
            self.salida = open(os.path.join(self.dir, "stderr.txt"), "w+")
            self.proceso = subprocess.Popen([SERVIDOR, "-c", os.path.join(self.dir, "sitio")],
                                            stdout=subprocess.DEVNULL, stderr=self.salida, env=self.variables(),
                                            **como)
            if self.esperar_puerto():
                return self
            self.proceso.wait(10)
            self.salida.close()
            if "Address already in use" not in self.errores():
                raise RuntimeError("the server did not start: " + self.errores())
        raise RuntimeError("no free port found")

    def esperar_puerto(self):
        limite = time.monotonic() + 10
        while time.monotonic() < limite:
            if self.proceso.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.puerto), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.02)
        return False

    def errores(self):
        with open(os.path.join(self.dir, "stderr.txt")) as f:
            return f.read()

    def esperar_archivo(self, relativo, espera=10):
        limite = time.monotonic() + espera
        while not os.path.exists(os.path.join(self.dir, relativo)):
            if time.monotonic() > limite:
                raise AssertionError(f"{relativo} did not appear")
            time.sleep(0.02)

    def leer_con(self, relativo, texto, espera=10):
        """The file once it holds `texto`: the access log and the trace are
        written in batches, and a worker's trace after its answer."""
        limite = time.monotonic() + espera
        while texto not in (contenido := self.leer(relativo)):
            if time.monotonic() > limite:
                raise AssertionError(f"{texto!r} did not reach {relativo}: {contenido[-4000:]!r}")
            time.sleep(0.02)
        return contenido

    def registro_con(self, texto, espera=10):
        return self.leer_con("accesos.log", texto, espera)

    def traza_con(self, texto, espera=10):
        return self.leer_con("traza.log", texto, espera)

    def leer(self, relativo):
        try:
            with open(os.path.join(self.dir, relativo), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def parar(self, senal=signal.SIGTERM, espera=15):
        """Stops the server by its pid and returns its exit status."""
        if self.proceso is None:
            return None
        if self.proceso.poll() is None:
            self.proceso.send_signal(senal)
        try:
            rc = self.proceso.wait(espera)
        except subprocess.TimeoutExpired:
            self.proceso.kill()
            rc = self.proceso.wait()
        self.proceso = None
        self.salida.close()
        return rc

    def limpiar(self):
        self.parar()
        shutil.rmtree(self.dir, ignore_errors=True)


def procesos_del_sistema():
    """{pid: (parent pid, name, state)} of every process, zombies included."""
    r = {}
    for nombre in os.listdir("/proc"):
        if not nombre.isdigit():
            continue
        try:
            with open(f"/proc/{nombre}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The name may hold spaces and parentheses: it ends at the last ") ".
        fin = stat.rindex(") ")
        campos = stat[fin + 2:].split()
        r[int(nombre)] = (int(campos[1]), stat[stat.index("(") + 1:fin], campos[0])
    return r


def descriptores(pid):
    """{descriptor: what it points to} of a process; {} once it is gone.
    The server's processes are non-dumpable, so their /proc/PID/fd is
    root's: a test that reads it is skipped when not run as root."""
    try:
        nombres = os.listdir(f"/proc/{pid}/fd")
    except (FileNotFoundError, ProcessLookupError):
        return {}
    except PermissionError:
        if os.geteuid() == 0:
            raise
        raise unittest.SkipTest(f"/proc/{pid}/fd of a server process is readable by root only "
                                "(the server is non-dumpable): run as root to check descriptors")
    r = {}
    for n in nombres:
        try:
            r[int(n)] = os.readlink(f"/proc/{pid}/fd/{n}")
        except OSError:
            pass
    return r


def crear_cuenta(archivo, usuario):
    """One account with a random password made by the accounts tool."""
    hecho = subprocess.run([CLAVE, "--generar", usuario], capture_output=True, text=True, check=True)
    with open(archivo, "w") as f:
        f.write(hecho.stdout)
    clave = next(l.split(":", 1)[1].strip() for l in hecho.stderr.splitlines() if l.startswith("clave:"))
    return usuario, clave


def pedir(puerto, datos, espera=5.0, cerrar_escritura=False):
    """Sends raw bytes and returns everything the server sends back."""
    return pedir_en_partes(puerto, [datos], espera, cerrar_escritura, pausa=0)


def pedir_en_partes(puerto, envios, espera=5.0, cerrar_escritura=False, pausa=0.05):
    """pedir, the bytes sent in the given pieces with a pause after each."""
    with socket.create_connection(("127.0.0.1", puerto), timeout=espera) as s:
        for envio in envios:
            s.sendall(envio)
            if pausa:
                time.sleep(pausa)
        if cerrar_escritura:
            s.shutdown(socket.SHUT_WR)
        partes = []
        while True:
            d = s.recv(65536)
            if not d:
                break
            partes.append(d)
        return b"".join(partes)


def abrir(puerto, pedido, recibir=None, espera=30):
    """A connection that has sent `pedido`, left unread; `recibir` sets a
    small receive buffer, for a slow reader."""
    s = socket.socket()
    if recibir is not None:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, recibir)
    s.settimeout(espera)
    s.connect(("127.0.0.1", puerto))
    s.sendall(pedido)
    return s


def leer_todo(s, resumen=None):
    """Everything until the close; with `resumen`, the body is hashed, not kept."""
    partes = []
    while d := s.recv(1 << 20):
        if resumen is None:
            partes.append(d)
        else:
            resumen.update(d)
    s.close()
    return b"".join(partes)


def separar(respuesta):
    """(status line, [(name, value)...], body) of a raw response."""
    cabeza, _, cuerpo = respuesta.partition(b"\r\n\r\n")
    lineas = cabeza.decode("latin-1").split("\r\n")
    cabeceras = [tuple(l.split(": ", 1)) for l in lineas[1:]]
    return lineas[0], cabeceras, cuerpo


def sin_fecha(respuesta):
    """A raw response with its Date values blanked, to compare it byte for byte."""
    return re.sub(rb"\r\nDate: [^\r\n]*", b"\r\nDate: -", respuesta)


class ServidorPorClase(unittest.TestCase):
    """One server per test class: EXTRA adds settings lines, preparar() files."""
    EXTRA = ""
    MODULO = False
    CUENTAS = None
    ENTORNO = None  # variables added to the server's environment

    @classmethod
    def preparar(cls, sitio):
        pass

    @classmethod
    def setUpClass(cls):
        cls.sitio = Sitio(cls.EXTRA, modulo_prueba=cls.MODULO, cuentas=cls.CUENTAS, entorno=cls.ENTORNO)
        cls.preparar(cls.sitio)
        cls.sitio.arrancar()
        cls.puerto = cls.sitio.puerto

    @classmethod
    def tearDownClass(cls):
        rc = cls.sitio.parar()
        errores = cls.sitio.errores()
        cls.sitio.limpiar()
        # A clean stop, and under the sanitizers no leak report either.
        assert rc == 0, f"exit status {rc}: {errores}"

    def get(self, recurso, cabeceras=""):
        return pedir(self.puerto, f"GET {recurso} HTTP/1.1\r\nHost: x\r\n{cabeceras}\r\n".encode())
