"""Start-up checks and hardening of zodere4-server, and zodere4-clave at a
terminal: the real programs, on loopback ports and on pseudo-terminals."""
import os
import pty
import select
import signal
import subprocess
import termios
import time
import unittest

from sitio import CLAVE, SERVIDOR, Sitio, pedir, puerto_libre, separar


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


if __name__ == "__main__":
    unittest.main()
