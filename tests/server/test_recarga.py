"""Black-box tests of SIGHUP (the settings read again) and SIGUSR1 (the
logs reopened after a rotation) on a running zodere4-server."""
import os
import signal
import socket
import threading
import time
import unittest

from sitio import Sitio, esperar, pedir, separar

# Tells the worker process that ran it: its parent.
CGI_PADRE = """#!/bin/sh
printf 'Content-Type: text/plain\\r\\n\\r\\n%s\\n' "$PPID"
"""


class ConSitio(unittest.TestCase):
    def setUp(self):
        self.sitio = Sitio(modulo_prueba=True)
        self.addCleanup(self.sitio.limpiar)
        self.sitio.escribir("www/cgi-bin/padre.cgi", CGI_PADRE, modo=0o755)
        self.sitio.escribir("www/otra.html", "<p>otra</p>\n")
        self.sitio.arrancar()

    def get(self, recurso):
        estado, _, cuerpo = separar(pedir(self.sitio.puerto, f"GET {recurso} HTTP/1.1\r\nHost: x\r\n\r\n".encode()))
        return estado, cuerpo

    def recargar(self, extra, esperado):
        """Appends settings lines and sends SIGHUP; waits for the line it logs."""
        with open(os.path.join(self.sitio.dir, "sitio.conf"), "a") as f:
            f.write(extra)
        antes = self.sitio.errores().count(esperado)
        self.sitio.proceso.send_signal(signal.SIGHUP)
        esperar(lambda: self.sitio.errores().count(esperado) > antes, que=f"the line '{esperado}'")

    def terminar(self):
        rc = self.sitio.parar()
        self.assertEqual(rc, 0, self.sitio.errores())
        return self.sitio.errores()


class Recarga(ConSitio):
    """SIGHUP: a good file takes effect for new requests, a bad one is refused."""

    def test_un_archivo_bueno_vale_para_las_peticiones_nuevas(self):
        self.assertEqual(self.get("/prueba")[1].split()[:2], [b"prueba", b"1"])
        self.assertEqual(self.get("/prueba")[1].split()[:2], [b"prueba", b"2"])
        padre_viejo = self.get("/padre.cgi")[1]
        # A slow program in flight finishes under the settings it started with.
        lento = {}
        hilo = threading.Thread(target=lambda: lento.update(r=self.get("/lento.cgi")))
        hilo.start()
        self.sitio.esperar_archivo("lento-empezo")
        self.recargar("server.pagina = ./otra.html\n", "settings reloaded from ")
        hilo.join(15)
        self.assertEqual(lento["r"], ("HTTP/1.1 200 OK", b"lento listo\n"))
        self.assertEqual(self.get("/")[1], b"<p>otra</p>\n")
        # New workers, and the module ended (app_fin) and started again.
        esperar(lambda: self.sitio.leer("marca-fin") != b"", que="the old module's app_fin")
        self.assertEqual(self.sitio.leer("marca-fin").split()[:2], [b"fin", b"2"])
        self.assertEqual(self.get("/prueba")[1].split()[:2], [b"prueba", b"1"])
        self.assertNotEqual(self.get("/padre.cgi")[1], padre_viejo)
        errores = self.terminar()
        self.assertNotIn("unexpectedly", errores)

    def test_un_archivo_malo_se_rechaza_y_siguen_los_ajustes_vigentes(self):
        self.get("/prueba")
        casos = [
            ("server.tiempo.espera = dos\n", "setting server.tiempo.espera must be a whole number"),
            ("server.raiz = no-existe\n", "document root "),
            ("server.modulo.malo = libc.so.6 /malo\n", "module malo: "),
        ]
        for extra, motivo in casos:
            with self.subTest(extra):
                texto = self.sitio.ajustes(self.sitio.puerto)
                self.sitio.escribir("sitio.conf", texto)
                self.recargar(extra, "reload refused")
                ultima = self.sitio.errores().splitlines()[-1]
                self.assertIn("zodere4-server: reload refused, the settings in force stay: ", ultima)
                self.assertIn(motivo, ultima)
                # Same workers and the same module process: its count goes on.
                self.assertEqual(self.get("/hola.txt"), ("HTTP/1.1 200 OK", b"hola\n"))
                self.assertEqual(self.get("/saludo.cgi?nombre=Ana")[0], "HTTP/1.1 200 OK")
        self.assertEqual(self.get("/prueba")[1].split()[:2], [b"prueba", b"2"])
        self.assertEqual(self.sitio.leer("marca-fin"), b"")
        self.terminar()

    def test_el_puerto_no_cambia_sin_reiniciar(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            otro = s.getsockname()[1]
        self.recargar(f"server.puerto = {otro}\n", "settings reloaded from ")
        self.assertIn("warning: server.direccion and server.puerto take effect at the next start",
                      self.sitio.errores())
        self.assertEqual(self.get("/hola.txt"), ("HTTP/1.1 200 OK", b"hola\n"))
        self.terminar()


class Registros(ConSitio):
    """SIGUSR1 after the logs were moved away: new lines go to new files."""

    def test_sigusr1_reabre_el_registro_y_la_traza(self):
        self.get("/hola.txt")
        self.get("/saludo.cgi?nombre=Ana")
        for nombre in ("accesos.log", "traza.log"):
            os.rename(os.path.join(self.sitio.dir, nombre), os.path.join(self.sitio.dir, nombre + ".1"))
        self.sitio.proceso.send_signal(signal.SIGUSR1)
        esperar(lambda: os.path.exists(os.path.join(self.sitio.dir, "accesos.log")), que="a new access log")
        viejo = (self.sitio.leer("accesos.log.1"), self.sitio.leer("traza.log.1"))
        # Answered here, by a worker and by the module's process, each writing its own trace.
        for recurso in ("/hola.txt?nuevo", "/saludo.cgi?nombre=Nuevo", "/prueba?nuevo"):
            self.assertEqual(self.get(recurso)[0], "HTTP/1.1 200 OK")
        esperar(lambda: self.sitio.leer("accesos.log").count(b"\n") == 3, que="three lines in the new log")
        accesos = self.sitio.leer("accesos.log")
        for recurso in (b"/hola.txt?nuevo", b"/saludo.cgi?nombre=Nuevo", b"/prueba?nuevo"):
            self.assertIn(recurso, accesos)
            esperar(lambda: recurso in self.sitio.leer("traza.log"), que=f"{recurso} in the new trace")
        self.terminar()
        self.assertEqual((self.sitio.leer("accesos.log.1"), self.sitio.leer("traza.log.1")), viejo)


if __name__ == "__main__":
    unittest.main()
