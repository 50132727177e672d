"""The roads of static files through the real server.  No target reaches a
file outside the document root, on any road (files kept in memory, sent
from the file, streamed by the host, CGI programs; GET, HEAD, ranges), for
hostile encodings of '..'; and a program's local redirect to a large file
is sent from the file, not loaded whole."""
import hashlib
import os
import subprocess
import time

from sitio import ServidorPorClase, abrir, descriptores, esperar, leer_todo, pedir, pedir_en_partes, separar

# Beside the root, where no request may reach.
SECRETO = b"SECRETO-" * 8

HOSTILES = [
    "/%2e%2e/{n}", "/%2E%2E/{n}", "/%2E%2e/{n}", "/.%2e/{n}", "/%2e./{n}", "/../{n}",
    "/sub/%2e%2e/%2e%2e/{n}", "/sub/../../{n}", "/./%2e%2e/{n}", "/sub/./%2e%2e/./%2e%2e/{n}",
    "/%2e%2e%2f{n}", "/..%2f{n}", "/%2e%2e/{n}%00", "/%2e%2e%00/{n}", "/%c0%ae%c0%ae/{n}",
    "/%252e%252e/{n}", "/sub/%2e%2e", "/sub/..", "/cgi-bin/%2e%2e/%2e%2e/{n}",
    "/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
    "/" + "%2e%2e/" * 120 + "{n}", "/" + "a/" * 200 + "%2e%2e/" * 201 + "{n}",
]

# The empty name asks for the folder itself: its index, with server.indice.
NOMBRES = ["chico.txt", "mediano.bin", "grande.bin", "fuera.cgi", ""]


class SinSalirDeLaRaiz(ServidorPorClase):
    EXTRA = "server.archivo.grande = 1048576\n"

    @classmethod
    def preparar(cls, sitio):
        sitio.escribir("chico.txt", SECRETO)
        sitio.escribir("mediano.bin", SECRETO * 1024)        # 64 KiB: sent from the file
        sitio.escribir("grande.bin", SECRETO * 20 * 1024)    # 1.25 MiB: over the threshold
        sitio.escribir("fuera.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nSECRETO\\n'\n", modo=0o755)
        sitio.escribir("index.html", SECRETO)
        os.makedirs(os.path.join(sitio.raiz, "sub"))
        os.makedirs(os.path.join(sitio.raiz, "vacia"))
        sitio.escribir("www/sub/hola.txt", "hola\n")
        sitio.escribir("www/sub/index.html", "<p>sub</p>\n")
        for nombre, veces in (("chico.txt", 1), ("mediano.bin", 1024), ("grande.bin", 20 * 1024)):
            sitio.escribir("www/" + nombre, b"publico-" * 8 * veces)

    def pedidos(self, objetivo):
        base = f" {objetivo} HTTP/1.1\r\nHost: x\r\n"
        return {
            "GET": f"GET{base}\r\n",
            "HEAD": f"HEAD{base}\r\n",
            "Range": f"GET{base}Range: bytes=0-15\r\n\r\n",
            "POST": f"POST{base}Content-Length: 1\r\n\r\nx",
        }

    def test_ningun_objetivo_sale_de_la_raiz(self):
        for plantilla in HOSTILES:
            for nombre in NOMBRES:
                objetivo = plantilla.format(n=nombre)
                for como, pedido in self.pedidos(objetivo).items():
                    with self.subTest(objetivo=objetivo[:120], como=como):
                        respuesta = pedir(self.puerto, pedido.encode("latin-1"))
                        estado, _, cuerpo = separar(respuesta)
                        self.assertNotIn(b"SECRETO", respuesta)
                        self.assertIn(estado.split(" ")[1], ("400", "404", "414"), estado)
                        if como == "HEAD":
                            self.assertEqual(cuerpo, b"")

    def test_los_caminos_de_dentro_sirven(self):
        # The same names inside the root take every road and are served.
        for nombre, veces in (("chico.txt", 1), ("mediano.bin", 1024), ("grande.bin", 20 * 1024)):
            for objetivo in (f"/{nombre}", f"/sub/%2e%2e%2a/../{nombre}".replace("%2a/..", ""),
                             "/" + "".join(f"%{ord(c):02x}" for c in nombre)):
                with self.subTest(objetivo=objetivo):
                    estado, _, cuerpo = separar(pedir(self.puerto, f"GET {objetivo} HTTP/1.1\r\nHost: x\r\n\r\n".encode()))
                    if "%2e%2e" in objetivo:
                        self.assertEqual(estado, "HTTP/1.1 404 Archivo no encontrado")
                        continue
                    self.assertEqual(estado, "HTTP/1.1 200 OK")
                    self.assertEqual(cuerpo, b"publico-" * 8 * veces)
            estado, cabeceras, cuerpo = separar(pedir(
                self.puerto, f"GET /{nombre} HTTP/1.1\r\nHost: x\r\nRange: bytes=8-15\r\n\r\n".encode()))
            self.assertEqual((estado, cuerpo), ("HTTP/1.1 206 Partial Content", b"publico-"))


    def test_carpetas(self):
        """With server.indice a folder serves its index or is sent to its
        '/'; without it every folder gets the not-found page.  Never a
        listing."""
        indice = "server.indice" in self.EXTRA
        casos = [
            ("/sub/", 200 if indice else 404, b"<p>sub</p>\n" if indice else b"<p>no esta</p>\n", None),
            ("/sub/?a=1", 200 if indice else 404, b"<p>sub</p>\n" if indice else b"<p>no esta</p>\n", None),
            ("/sub", 301 if indice else 404, b"" if indice else b"<p>no esta</p>\n", "/sub/" if indice else None),
            ("/s%75b?a=1&b=%2F", 301 if indice else 404, None, "/s%75b/?a=1&b=%2F" if indice else None),
            ("/vacia/", 404, b"<p>no esta</p>\n", None),
            ("/vacia", 301 if indice else 404, None, "/vacia/" if indice else None),
            ("/", 200, b"<!DOCTYPE html><title>inicio</title><p>inicio</p>\n", None),
        ]
        for objetivo, estado, esperado, location in casos:
            for metodo in ("GET", "HEAD"):
                with self.subTest(objetivo=objetivo, metodo=metodo):
                    linea, cabeceras, cuerpo = separar(pedir(
                        self.puerto, f"{metodo} {objetivo} HTTP/1.1\r\nHost: x\r\n\r\n".encode()))
                    c = dict(cabeceras)
                    self.assertEqual(int(linea.split()[1]), estado, linea)
                    self.assertEqual(c.get("Location"), location)
                    if metodo == "HEAD":
                        self.assertEqual(cuerpo, b"")
                    elif esperado is not None:
                        self.assertEqual(cuerpo, esperado)
                    if estado == 200 and objetivo != "/":
                        self.assertIn("ETag", c)
        if indice:
            r = subprocess.run(["curl", "-sSL", f"http://127.0.0.1:{self.puerto}/sub?x=1"], capture_output=True,
                               timeout=30)
            self.assertEqual(r.stdout, b"<p>sub</p>\n")


class ConIndice(SinSalirDeLaRaiz):
    """The same roads with an index in every folder: no folder's index,
    the one beside the root included, is reached from outside."""
    EXTRA = "server.indice = index.html\nserver.archivo.grande = 8\n"


class TodoDesdeElAnfitrion(SinSalirDeLaRaiz):
    """Every regular file over 0 bytes streamed by the host."""
    EXTRA = "server.archivo.grande = 0\n"


class ModoEstandar(SinSalirDeLaRaiz):
    """Path info: a program's name anywhere in the path."""
    EXTRA = "server.cgi.estandar = si\n"


# A CGI/1.1 local redirect: the server answers with the file it names.
CGI_A_GRANDE = """#!/bin/sh
printf 'Location: /grande.bin\\r\\n\\r\\n'
"""


class RedireccionLocal(ServidorPorClase):
    EXTRA = "server.cgi.estandar = si\n"
    TAMANO = 24 << 20

    @classmethod
    def preparar(cls, sitio):
        sitio.escribir("www/cgi-bin/a-grande.cgi", CGI_A_GRANDE, modo=0o755)
        bloque = bytes(range(256)) * 4096
        sitio.escribir("www/grande.bin", bloque * (cls.TAMANO // len(bloque)))

    def enlaces_del_servidor(self):
        return list(descriptores(self.sitio.proceso.pid).values())

    def test_se_envia_desde_el_archivo(self):
        with open(os.path.join(self.sitio.raiz, "grande.bin"), "rb") as f:
            esperado = hashlib.sha256(f.read()).hexdigest()
        s = abrir(self.puerto, b"GET /a-grande.cgi HTTP/1.1\r\nHost: x\r\n\r\n", recibir=4096)
        cabeza = b""
        while b"\r\n\r\n" not in cabeza:
            cabeza += s.recv(1)
        self.assertTrue(cabeza.startswith(b"HTTP/1.1 200 OK\r\n"), cabeza)
        self.assertIn(f"Content-Length: {self.TAMANO}\r\n".encode(), cabeza)
        # While the client reads slowly, the loop sends from the file itself.
        ruta = os.path.realpath(os.path.join(self.sitio.raiz, "grande.bin"))
        esperar(lambda: ruta in self.enlaces_del_servidor(), que="the loop holding grande.bin open")
        resumen = hashlib.sha256()
        leer_todo(s, resumen)
        self.assertEqual(resumen.hexdigest(), esperado)


class RespuestasAjenas(ServidorPorClase):
    """The loop's memory file is reused from answer to answer: a client that
    reads slowly still gets its own bytes, never the next client's."""

    @classmethod
    def preparar(cls, sitio):
        # Past what a fresh socket takes at once, below what is sent from the
        # file: these go through the memory file, as does every answer after
        # a 100 Continue.
        sitio.escribir("www/a.txt", b"a" * 10000)
        sitio.escribir("www/b.txt", b"b" * 10000)

    def test_cada_cliente_recibe_lo_suyo(self):
        def pedido(nombre):
            return b"POST /%s HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n" % nombre
        for _ in range(5):
            lento = abrir(self.puerto, pedido(b"a.txt"), recibir=2048)
            time.sleep(0.05)
            lento.sendall(b"z")
            time.sleep(0.05)
            for _ in range(3):
                pedir_en_partes(self.puerto, [pedido(b"b.txt"), b"z"], pausa=0.02)
            respuesta = leer_todo(lento)
            self.assertEqual(respuesta.rpartition(b"\r\n\r\n")[2], b"a" * 10000)


if __name__ == "__main__":
    import unittest
    unittest.main()
