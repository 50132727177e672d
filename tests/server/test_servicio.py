"""Black-box tests of what the server gives a service manager and its
operator: the notifications of NOTIFY_SOCKET (start, reload good and
refused, stop), the access log's two formats, the pid file, and what -t
says of a log folder that is not there."""
import os
import re
import signal
import socket
import subprocess
import unittest
import uuid

from sitio import SERVIDOR, Sitio, esperar, pedir

# Printed by a CGI program: whether it inherited the notification socket.
CGI_ENTORNO = """#!/bin/sh
printf 'Content-Type: text/plain\\r\\n\\r\\nNOTIFY_SOCKET=%s\\n' "${NOTIFY_SOCKET-none}"
"""


class Avisos:
    """A datagram socket listening where NOTIFY_SOCKET points."""

    def __init__(self, dir, abstracto):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if abstracto:
            nombre = "zodere4-prueba-" + uuid.uuid4().hex
            self.s.bind("\0" + nombre)
            self.variable = "@" + nombre
        else:
            self.variable = os.path.join(dir, "aviso.sock")
            self.s.bind(self.variable)
        self.s.settimeout(20)

    def siguiente(self):
        """The next message as {key: value}."""
        datos = self.s.recv(4096).decode()
        return dict(l.split("=", 1) for l in datos.split("\n") if l)

    def cerrar(self):
        self.s.close()


class Notificacion(unittest.TestCase):
    """READY=1 once it listens, RELOADING=1 then READY=1 with a STATUS=
    saying whether the settings took, STOPPING=1 at SIGTERM; only the main
    process speaks, and no CGI program inherits the socket."""
    REDES = 1
    ABSTRACTO = False

    def test_arranque_recargas_y_parada(self):
        sitio = Sitio(f"server.procesos.red = {self.REDES}\n")
        self.addCleanup(sitio.limpiar)
        avisos = Avisos(sitio.dir, self.ABSTRACTO)
        self.addCleanup(avisos.cerrar)
        sitio.entorno = {"NOTIFY_SOCKET": avisos.variable}
        sitio.escribir("www/cgi-bin/entorno.cgi", CGI_ENTORNO, modo=0o755)
        sitio.arrancar()

        listo = avisos.siguiente()
        self.assertEqual(listo["READY"], "1")
        self.assertIn(f"port {sitio.puerto}", listo["STATUS"])
        respuesta = pedir(sitio.puerto, b"GET /entorno.cgi HTTP/1.0\r\n\r\n")
        self.assertIn(b"NOTIFY_SOCKET=none\n", respuesta)

        conf = os.path.join(sitio.dir, "sitio.conf")
        bueno = open(conf).read()
        casos = [
            ("good", bueno + "server.max.cuerpo = 1000\n", "settings reloaded from " + conf),
            ("refused", bueno + "server.max.cuerpo = mucho\n", "reload refused, the settings in force stay"),
            ("good again", bueno, "settings reloaded from " + conf),
        ]
        for nombre, texto, estado in casos:
            with self.subTest(nombre):
                with open(conf, "w") as f:
                    f.write(texto)
                sitio.proceso.send_signal(signal.SIGHUP)
                recargando = avisos.siguiente()
                self.assertEqual(recargando["RELOADING"], "1")
                self.assertRegex(recargando["MONOTONIC_USEC"], r"^[0-9]+$")
                hecho = avisos.siguiente()
                self.assertEqual(hecho["READY"], "1")
                self.assertTrue(hecho["STATUS"].startswith(estado), hecho["STATUS"])

        sitio.proceso.send_signal(signal.SIGTERM)
        self.assertEqual(avisos.siguiente(), {"STOPPING": "1"})
        self.assertEqual(sitio.parar(), 0, sitio.errores())
        # Nothing from the helpers of the server after its own words.
        avisos.s.settimeout(0.2)
        with self.assertRaises(socket.timeout):
            avisos.siguiente()


class NotificacionEnRedes(Notificacion):
    """The supervisor of several loops speaks, once every loop took the
    settings; an abstract socket name."""
    REDES = 3
    ABSTRACTO = True


class FormatoDelRegistro(unittest.TestCase):
    """server.log.formato: comun is the Common Log Format (and the default),
    combinado adds the Referer and the User-Agent, escaped as the request
    line is."""

    PEDIDOS = [
        # (headers sent, the tail of the line in combinado)
        (b"", b'"-" "-"'),
        (b"Referer: http://a.example/x?y=1\r\nUser-Agent: prueba/1.0 (x)\r\n",
         b'"http://a.example/x?y=1" "prueba/1.0 (x)"'),
        (b'Referer: a"b\\c\r\nUser-Agent: \x01\x1b[31m\x7f\xc3\xa9\r\n',
         b'"a\\"b\\\\c" "\\x01\\x1b[31m\\x7f\\xc3\\xa9"'),
        # The first of each counts.
        (b"User-Agent: uno\r\nReferer: r\r\nUser-Agent: dos\r\n", b'"r" "uno"'),
    ]

    def lineas(self, ajuste):
        sitio = Sitio(ajuste)
        self.addCleanup(sitio.limpiar)
        sitio.arrancar()
        for i, (cabeceras, _) in enumerate(self.PEDIDOS):
            pedir(sitio.puerto, b"GET /hola.txt?n=%d HTTP/1.1\r\nHost: x\r\n%s\r\n" % (i, cabeceras))
        self.assertEqual(sitio.parar(), 0, sitio.errores())
        lineas = sitio.leer("accesos.log").splitlines()
        self.assertEqual(len(lineas), len(self.PEDIDOS), lineas)
        return lineas

    def test_comun_y_por_defecto(self):
        for ajuste in ("", "server.log.formato = comun\n"):
            with self.subTest(ajuste=ajuste):
                for i, linea in enumerate(self.lineas(ajuste)):
                    self.assertRegex(linea, rb'^127\.0\.0\.1 - - \[[^]]+\] "GET /hola\.txt\?n=%d HTTP/1\.1" 200 5$' % i)

    def test_combinado(self):
        for i, linea in enumerate(self.lineas("server.log.formato = combinado\n")):
            cola = self.PEDIDOS[i][1]
            self.assertTrue(linea.endswith(b' 200 5 ' + cola), linea)
            self.assertRegex(linea, rb'^127\.0\.0\.1 - - \[[^]]+\] "GET /hola\.txt\?n=%d HTTP/1\.1" 200 5 "' % i)

    def test_un_valor_desconocido_se_rechaza(self):
        sitio = Sitio("server.log.formato = combined\n")
        self.addCleanup(sitio.limpiar)
        sitio.escribir("sitio.conf", sitio.ajustes(1))
        hecho = subprocess.run([SERVIDOR, "-t", "-c", os.path.join(sitio.dir, "sitio")], capture_output=True,
                               text=True, timeout=20)
        self.assertEqual(hecho.returncode, 1)
        self.assertIn("server.log.formato must be comun or combinado, not 'combined'", hecho.stderr)


class ArchivoPid(unittest.TestCase):
    """server.pid holds the main process's pid while the server runs, with
    one loop and with several, and is gone after a clean stop."""

    def test_mientras_corre_y_tras_parar(self):
        for redes in (1, 3):
            with self.subTest(redes=redes):
                sitio = Sitio(f"server.procesos.red = {redes}\nserver.pid = run/zodere4.pid\n")
                self.addCleanup(sitio.limpiar)
                os.mkdir(os.path.join(sitio.dir, "run"))
                sitio.arrancar()
                ruta = os.path.join(sitio.dir, "run", "zodere4.pid")
                self.assertEqual(sitio.leer("run/zodere4.pid"), b"%d\n" % sitio.proceso.pid)
                self.assertEqual(sitio.parar(), 0, sitio.errores())
                self.assertFalse(os.path.exists(ruta))


class CarpetasQueFaltan(unittest.TestCase):
    """-t names a folder of the access log, trace or pid file that is not
    there, instead of a file it cannot open; a start says the same."""

    def test_cada_carpeta(self):
        casos = [
            ("server.log.accesos = nada/accesos.log\n", "access log folder {dir}/nada does not exist"),
            ("server.traza = nada/traza.log\n", "trace file folder {dir}/nada does not exist"),
            ("server.pid = nada/zodere4.pid\n", "pid file folder {dir}/nada does not exist"),
        ]
        for extra, texto in casos:
            with self.subTest(extra=extra):
                sitio = Sitio(extra)
                self.addCleanup(sitio.limpiar)
                sitio.escribir("sitio.conf", sitio.ajustes(1))
                base = os.path.join(sitio.dir, "sitio")
                esperado = "zodere4-server: " + texto.format(dir=sitio.dir) + "\n"
                for args in (["-t", "-c", base], ["-c", base]):
                    hecho = subprocess.run([SERVIDOR, *args], capture_output=True, text=True, timeout=20,
                                           stdin=subprocess.DEVNULL)
                    self.assertEqual(hecho.returncode, 1)
                    self.assertIn(esperado, hecho.stderr)
                    self.assertNotIn("cannot open", hecho.stderr)


if __name__ == "__main__":
    unittest.main()
