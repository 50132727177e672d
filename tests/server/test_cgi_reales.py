"""Well-known CGI programs, unmodified, behind the real zodere4-server:
git http-backend, a Python program on the standard cgi module, a Perl
CGI.pm program and a sh program, with real clients (git, curl)."""
import hashlib
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

from sitio import ServidorPorClase, pedir, separar

GIT_HTTP_BACKEND = "/usr/lib/git-core/git-http-backend"

# Headers written with print(): LF line ends.
CGI_PYTHON = """#!/usr/bin/python3
import cgi, hashlib, sys, warnings
warnings.simplefilter("ignore")
formulario = cgi.FieldStorage()
print("Content-Type: text/plain; charset=utf-8")
print("X-Programa: python")
print()
for nombre in sorted(formulario.keys()):
    campo = formulario[nombre]
    if campo.filename:
        datos = campo.file.read()
        print(f"{nombre}: archivo {campo.filename} {len(datos)} {hashlib.md5(datos).hexdigest()}")
    else:
        print(f"{nombre}={campo.value}")
print("Set-Cookie: esto es cuerpo")
sys.stdout.flush()
"""

CGI_PERL = """#!/usr/bin/perl
use strict;
use warnings;
use CGI;
use Digest::MD5;
my $q = CGI->new;
print $q->header(-type => 'text/plain', -charset => 'utf-8');
my $fh = $q->upload('archivo');
if ($fh) {
    binmode $fh;
    my $md5 = Digest::MD5->new;
    my $largo = 0;
    while (read($fh, my $trozo, 65536)) { $largo += length $trozo; $md5->add($trozo); }
    printf "archivo %s %d %s\\n", scalar $q->param('archivo'), $largo, $md5->hexdigest;
}
printf "nota=%s\\n", scalar($q->param('nota')) // '';
"""

CGI_SH_REDIRIGE = """#!/bin/sh
case "$PATH_INFO" in
  /hecho) printf 'Status: 303 See Other\\nLocation: /hecho.html\\n\\n' ;;
  /fuera) printf 'Location: http://127.0.0.1:1/\\n\\n' ;;
  /local) printf 'Location: /hola.txt\\n\\n' ;;
  *) printf 'Status: 404 No Existe\\nContent-Type: text/plain\\n\\nno hay %s\\n' "$PATH_INFO" ;;
esac
"""

# Who the client is, as the server knows it, and where the path info went.
CGI_SH_CONEXION = """#!/bin/sh
printf 'Content-Type: text/plain\\n\\n'
printf '%s|%s|%s|%s|%s\\n' "$REMOTE_ADDR" "$SERVER_NAME" "$SCRIPT_NAME" "$PATH_INFO" "$QUERY_STRING"
printf '%s\\n' "$REMOTE_PORT"
"""


def correr(*args, cwd=None, env=None, timeout=60):
    return subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)


class ConModoEstandar(ServidorPorClase):
    """One server in the CGI/1.1 mode for the whole class."""
    EXTRA = "server.cgi.estandar = si\n"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.base = f"http://127.0.0.1:{cls.puerto}"

    def curl(self, *args):
        r = subprocess.run(["curl", "-sS", "--max-time", "30", *args], capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout


@unittest.skipUnless(os.access(GIT_HTTP_BACKEND, os.X_OK) and shutil.which("git"), "git is not installed")
class Git(ConModoEstandar):
    """git http-backend as /git.cgi, the repositories under a setting's root."""

    @classmethod
    def preparar(cls, sitio):
        cls.repos = os.path.join(sitio.dir, "repos")
        sitio.extra += (f"server.cgi.entorno.GIT_PROJECT_ROOT = {cls.repos}\n"
                        "server.cgi.entorno.GIT_HTTP_EXPORT_ALL = 1\n")
        os.symlink(GIT_HTTP_BACKEND, os.path.join(sitio.cgi, "git.cgi"))
        cls.entorno = dict(os.environ, HOME=sitio.dir, GIT_CONFIG_NOSYSTEM="1", GIT_TERMINAL_PROMPT="0",
                           GIT_AUTHOR_NAME="a", GIT_AUTHOR_EMAIL="a@b", GIT_COMMITTER_NAME="a",
                           GIT_COMMITTER_EMAIL="a@b")
        trabajo = os.path.join(sitio.dir, "trabajo")
        os.makedirs(trabajo)
        for args in (["init", "-q", "-b", "main"], ["commit", "-q", "--allow-empty", "-m", "uno"]):
            subprocess.run(["git", *args], cwd=trabajo, env=cls.entorno, check=True)
        with open(os.path.join(trabajo, "leeme.txt"), "w") as f:
            f.write("hola desde git\n")
        subprocess.run(["git", "add", "leeme.txt"], cwd=trabajo, env=cls.entorno, check=True)
        subprocess.run(["git", "commit", "-q", "-m", "dos"], cwd=trabajo, env=cls.entorno, check=True)
        subprocess.run(["git", "clone", "-q", "--bare", trabajo, os.path.join(cls.repos, "repo.git")],
                       env=cls.entorno, check=True)
        subprocess.run(["git", "config", "http.receivepack", "true"], cwd=os.path.join(cls.repos, "repo.git"),
                       env=cls.entorno, check=True)
        cls.cabeza = subprocess.run(["git", "rev-parse", "HEAD"], cwd=trabajo, env=cls.entorno, check=True,
                                    capture_output=True, text=True).stdout.strip()

    def url(self):
        return f"{self.base}/git.cgi/repo.git"

    def test_ls_remote(self):
        r = correr("git", "ls-remote", self.url(), env=self.entorno)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"{self.cabeza}\trefs/heads/main", r.stdout)

    def test_clone(self):
        destino = tempfile.mkdtemp(prefix="zodere4-clon-")
        try:
            r = correr("git", "clone", "-q", self.url(), os.path.join(destino, "c"), env=self.entorno)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(destino, "c", "leeme.txt")) as f:
                self.assertEqual(f.read(), "hola desde git\n")
        finally:
            shutil.rmtree(destino, ignore_errors=True)

    def test_repositorio_que_falta_da_404(self):
        r = correr("git", "ls-remote", f"{self.base}/git.cgi/no-hay.git", env=self.entorno)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("not found", r.stderr)

    def empujar(self, nombre, largo, *config):
        """Clones, commits `largo` random bytes as `nombre`, pushes it as that branch."""
        destino = tempfile.mkdtemp(prefix="zodere4-push-")
        self.addCleanup(shutil.rmtree, destino, True)
        clon = os.path.join(destino, "c")
        r = correr("git", "clone", "-q", self.url(), clon, env=self.entorno)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(clon, nombre), "wb") as f:
            f.write(os.urandom(largo))  # random: it does not compress
        for args in (["add", nombre], ["commit", "-q", "-m", nombre]):
            subprocess.run(["git", *args], cwd=clon, env=self.entorno, check=True)
        r = correr("git", *config, "push", "-q", "origin", "HEAD:refs/heads/" + nombre, cwd=clon,
                   env=self.entorno, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        local = correr("git", "rev-parse", "HEAD", cwd=clon, env=self.entorno).stdout.strip()
        remoto = correr("git", "ls-remote", self.url(), "refs/heads/" + nombre, env=self.entorno).stdout
        self.assertTrue(remoto.startswith(local), remoto)

    def test_push_con_content_length(self):
        # Small, or with a buffer large enough, git sends the pack with a
        # Content-Length.
        self.empujar("chico", 20000)
        self.empujar("grande", 3 * 512 * 1024, "-c", "http.postBuffer=8388608")

    def test_push_mayor_que_un_mib(self):
        # git sends a body over 1 MiB chunked.
        self.empujar("troceado", 3 * 512 * 1024)


class Formularios(ConModoEstandar):
    """Form programs on the usual libraries, with LF or CR LF headers."""

    @classmethod
    def preparar(cls, sitio):
        sitio.escribir("www/cgi-bin/formulario.cgi", CGI_PYTHON, modo=0o755)
        sitio.escribir("www/cgi-bin/subir.cgi", CGI_PERL, modo=0o755)
        sitio.escribir("www/cgi-bin/ir.cgi", CGI_SH_REDIRIGE, modo=0o755)
        sitio.escribir("www/cgi-bin/conexion.cgi", CGI_SH_CONEXION, modo=0o755)
        sitio.escribir("www/hecho.html", "<p>hecho</p>\n")
        cls.datos = bytes(range(256)) * 1200 + b"\r\n--fin\r\n"
        cls.archivo = sitio.escribir("subida.bin", cls.datos)
        cls.md5 = hashlib.md5(cls.datos).hexdigest()

    def test_python_get_con_cabeceras_print(self):
        respuesta = pedir(self.puerto, b"GET /formulario.cgi?nombre=ana&edad=7 HTTP/1.1\r\nHost: x\r\n\r\n")
        linea, cabeceras, cuerpo = separar(respuesta)
        self.assertEqual(linea, "HTTP/1.1 200 OK")
        nombres = [n for n, _ in cabeceras]
        self.assertIn(("X-Programa", "python"), cabeceras)
        self.assertNotIn("Set-Cookie", nombres)  # a body line, not a header
        self.assertEqual(nombres.count("Content-Length"), 1)
        self.assertIn(("Content-Length", str(len(cuerpo))), cabeceras)
        self.assertEqual(cuerpo, b"edad=7\nnombre=ana\nSet-Cookie: esto es cuerpo\n")

    def test_la_conexion_da_la_direccion_del_cliente_no_sus_cabeceras(self):
        with socket.create_connection(("127.0.0.1", self.puerto)) as s:
            s.sendall(b"GET /conexion.cgi/mas/camino?q=1 HTTP/1.1\r\nHost: otro.ejemplo\r\n"
                      b"X-Forwarded-For: 10.9.9.9\r\nConnection: close\r\n\r\n")
            puerto_propio = s.getsockname()[1]
            respuesta = b""
            while trozo := s.recv(65536):
                respuesta += trozo
        linea, _, cuerpo = separar(respuesta)
        self.assertEqual(linea, "HTTP/1.1 200 OK")
        self.assertEqual(cuerpo.decode().split("\n"),
                         ["127.0.0.1|127.0.0.1|/conexion.cgi|/mas/camino|q=1", str(puerto_propio), ""])

    def test_python_post_urlencoded(self):
        cuerpo = self.curl("-d", "nombre=luis&ciudad=San+Jos%C3%A9", f"{self.base}/formulario.cgi?x=1")
        self.assertEqual(cuerpo.decode(), "ciudad=San Jos\u00e9\nnombre=luis\nx=1\nSet-Cookie: esto es cuerpo\n")

    def test_python_subida_multipart(self):
        cuerpo = self.curl("-F", f"archivo=@{self.archivo}", "-F", "nota=hola", f"{self.base}/formulario.cgi")
        self.assertEqual(cuerpo.decode(),
                         f"archivo: archivo subida.bin {len(self.datos)} {self.md5}\nnota=hola\n"
                         "Set-Cookie: esto es cuerpo\n")

    @unittest.skipUnless(subprocess.run(["perl", "-MCGI", "-e", "1"], capture_output=True).returncode == 0,
                         "CGI.pm (libcgi-pm-perl) is not installed")
    def test_perl_cgi_pm_subida_multipart(self):
        cuerpo = self.curl("-F", f"archivo=@{self.archivo}", "-F", "nota=adios", f"{self.base}/subir.cgi")
        self.assertEqual(cuerpo.decode(), f"archivo subida.bin {len(self.datos)} {self.md5}\nnota=adios\n")

    def test_sh_status_y_location(self):
        linea, cabeceras, cuerpo = separar(pedir(self.puerto, b"GET /ir.cgi/hecho HTTP/1.1\r\nHost: x\r\n\r\n"))
        self.assertEqual(linea, "HTTP/1.1 303 See Other")
        self.assertIn(("Location", "/hecho.html"), cabeceras)
        self.assertNotIn("Status", [n for n, _ in cabeceras])
        # curl -L follows it to the page.
        self.assertEqual(self.curl("-L", f"{self.base}/ir.cgi/hecho"), b"<p>hecho</p>\n")

        linea, cabeceras, _ = separar(pedir(self.puerto, b"GET /ir.cgi/fuera HTTP/1.1\r\nHost: x\r\n\r\n"))
        self.assertEqual(linea, "HTTP/1.1 302 Found")
        self.assertIn(("Location", "http://127.0.0.1:1/"), cabeceras)

        linea, cabeceras, cuerpo = separar(pedir(self.puerto, b"GET /ir.cgi/local HTTP/1.1\r\nHost: x\r\n\r\n"))
        self.assertEqual((linea, cuerpo), ("HTTP/1.1 200 OK", b"hola\n"))
        self.assertNotIn("Location", [n for n, _ in cabeceras])

        linea, _, cuerpo = separar(pedir(self.puerto, b"GET /ir.cgi/otra HTTP/1.1\r\nHost: x\r\n\r\n"))
        self.assertEqual((linea, cuerpo), ("HTTP/1.1 404 No Existe", b"no hay /otra\n"))


class ModoPorDefecto(ServidorPorClase):
    """Without the mode: LF output and framing lines of a program, encoded paths."""

    @classmethod
    def preparar(cls, sitio):
        sitio.escribir("www/cgi-bin/lf.cgi",
                       "#!/bin/sh\nprintf 'Content-Type: text/plain\\nStatus: 303 See Other\\n\\n"
                       "X-Inyectada: 1\\nhola\\n'\n", modo=0o755)
        sitio.escribir("www/cgi-bin/encuadre.cgi",
                       "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\nContent-Length: 3\\r\\n"
                       "Transfer-Encoding: chunked\\r\\nConnection: keep-alive\\r\\n\\r\\nhello world'\n",
                       modo=0o755)
        sitio.escribir("www/cgi-bin/roto.cgi", "#!/bin/sh\nprintf 'esto no es una cabecera\\n\\nx'\n", modo=0o755)
        sitio.escribir("www/a b.txt", "con blanco\n")
        sitio.escribir("www/a\u00f1o.html", "<p>a\u00f1o</p>\n")

    def test_salida_con_lf_y_linea_del_cuerpo_con_forma_de_cabecera(self):
        self.assertEqual(self.get("/lf.cgi").split(b"\r\n", 1)[0], b"HTTP/1.1 200 OK")
        linea, cabeceras, cuerpo = separar(self.get("/lf.cgi"))
        self.assertEqual(cabeceras[:3], [("Content-Length", "20"), ("Status", "303 See Other"),
                                         ("Content-Type", "text/plain")])
        self.assertEqual(cuerpo, b"X-Inyectada: 1\nhola\n")

    def test_el_servidor_encuadra_la_respuesta(self):
        respuesta = self.get("/encuadre.cgi")
        linea, cabeceras, cuerpo = separar(respuesta)
        self.assertEqual(cuerpo, b"hello world")
        self.assertEqual([v for n, v in cabeceras if n.lower() == "content-length"], ["11"])
        self.assertNotIn("transfer-encoding", [n.lower() for n, _ in cabeceras])
        self.assertEqual([v for n, v in cabeceras if n.lower() == "connection"], ["close"])

    def test_cabecera_mal_formada_da_502(self):
        respuesta = self.get("/roto.cgi")
        self.assertTrue(respuesta.startswith(b"HTTP/1.1 502 Salida del programa mal formada\r\n"), respuesta)
        self.assertNotIn(b"esto no es", respuesta)
        self.sitio.traza_con(b"salida mal formada (linea sin ':' en la cabecera), respuesta 502")

    def test_rutas_codificadas(self):
        casos = [("/a%20b.txt", "200", b"con blanco\n"), ("/a%C3%B1o.html", "200", "<p>a\u00f1o</p>\n".encode()),
                 ("/a%2Fb.txt", "400", None), ("/%2e%2e/hola.txt", "404", b"<p>no esta</p>\n")]
        for recurso, estado, cuerpo in casos:
            with self.subTest(recurso):
                linea, _, recibido = separar(self.get(recurso))
                self.assertEqual(linea.split(" ")[1], estado)
                if cuerpo is not None:
                    self.assertEqual(recibido, cuerpo)


if __name__ == "__main__":
    unittest.main()
