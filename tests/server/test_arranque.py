"""Black-box tests of what zodere4-server says while it starts: the settings
listing goes where the trace goes, and the terminal gets one line."""
import os
import subprocess
import unittest

from sitio import SERVIDOR, Sitio, puerto_libre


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
        errores_al_servir = sitio.errores()
        self.assertEqual(sitio.parar(), 0)
        return sitio, sitio.leer("stdout.txt").decode(), errores_al_servir, sitio.leer("traza.log").decode()

    def test_el_listado_va_a_la_traza_y_la_terminal_recibe_una_linea(self):
        sitio, salida, errores, traza = self.arrancar_capturando("traza.log")
        self.assertEqual(salida, "")
        self.assertEqual(errores, f"zodere4-server: serving {os.path.realpath(sitio.raiz)} on "
                                  f"http://127.0.0.1:{sitio.puerto}/\n")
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


if __name__ == "__main__":
    unittest.main()
