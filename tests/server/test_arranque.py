"""Black-box tests of zodere4-server's start: the settings listing goes
where the trace goes, the terminal gets one line, and a server started as
root serves as the user its settings name."""
import grp
import os
import pwd
import signal
import subprocess
import time
import unittest

from sitio import SERVIDOR, Sitio, pedir, puerto_libre, separar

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
