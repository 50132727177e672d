/*
 * Runs whole requests through the engine, from the request text by way of util_peticion to
 * util_procesar or util_procesar_archivo, and checks the answer left in Res. The Procesar fixture
 * works in a site folder with relative paths, where tests write files and install CGI programs
 * under cgi-bin. DesdeArchivo builds on it for static bodies left in their file: the engine lends
 * a descriptor, and the test gives it back with util_soltar_archivo. Several tests also look at
 * what the engine leaves behind in the process: children, signal mask, pending signals and open
 * descriptors.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <regex>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <thread>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ayuda_motor.h"
#include "util.h"

using namespace motor;

namespace {

const fs::path kModos = fs::path(ZODERE4_FIXTURES_DIR) / "cgi_modos";
const fs::path kCgiFuente = fs::path(ZODERE4_SOURCE_DIR) / "tests" / "cgi";

// A minimal valid PNG image (1x1, grey); its bytes hold zeros.
const unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x3a, 0x7e, 0x9b, 0x55, 0x00, 0x00, 0x00,
    0x0a, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x48, 0xaf, 0xa4,
    0x71, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Splits at '\n' and leaves any '\r' in place. A final newline adds no empty entry: "a\nb\n" gives
// two lines.
std::vector<std::string> lineas(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A process that is gone or only waits to be reaped by someone else.
bool terminado(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // No entry under /proc means that the process has been reaped.
    if (!stat) return true;
    std::string s((std::istreambuf_iterator<char>(stat)), {});
    // The program name stands in parentheses and may itself hold ')' or blanks, so the last ')' is
    // the one to look for. In "12 (a) b) Z" it is at 8 and the state letter at 10.
    size_t fin = s.rfind(')');
    return fin != std::string::npos && fin + 2 < s.size() && (s[fin + 2] == 'Z' || s[fin + 2] == 'X');
}

// One binary serves many tests: it is copied under a name that selects its behaviour, so a test
// picks a program by the file it installs.
class Procesar : public EnSitio {
protected:
    void SetUp() override {
        // The base goes first, because the lines below use its MIME list and its folder.
        EnSitio::SetUp();
        util_agregar(mime_.get(), ".html", "text/html");
        escribir("index.html", "<p>inicio</p>");
    }

    // Installs the test program under the name that picks `modo`.
    void instalar_modo(const std::string& modo) {
        fs::create_directories("cgi-bin");
        fs::copy_file(kModos, "cgi-bin/" + modo + ".cgi", fs::copy_options::overwrite_existing);
    }
    void instalar_script(const std::string& fuente, const std::string& nombre, fs::perms permisos) {
        fs::create_directories("cgi-bin");
        fs::copy_file(kCgiFuente / fuente, "cgi-bin/" + nombre, fs::copy_options::overwrite_existing);
        // Set after the copy, replacing whatever mode the copied file has; the tests on execution
        // depend on it.
        fs::permissions("cgi-bin/" + nombre, permisos);
    }

    // Content-Length is sent only with a body. The request is passed with its length because
    // bodies may hold zero bytes. It is released on return while the answer lives on, so the
    // answer must not point into it.
    Res procesar(const std::string& metodo, const std::string& recurso, const std::string& cuerpo_pet = "") {
        std::string texto = metodo + " " + recurso + " HTTP/1.1\r\nHost: prueba\r\n";
        if (!cuerpo_pet.empty()) texto += "Content-Length: " + std::to_string(cuerpo_pet.size()) + "\r\n";
        texto += "\r\n" + cuerpo_pet;
        Pet pet(util_peticion_largo(texto.data(), static_cast<long>(texto.size()), param_.get()));
        Res res(util_respuesta());
        util_procesar(-1, param_.get(), mime_.get(), pet.get(), res.get());
        return res;
    }
};

// Compares the lines as a vector, so a missing, extra or moved variable fails. The query is what
// follows the first '?', undecoded: "a=1?b=2" keeps its second '?', and '#' and ':' do not cut it.
TEST_F(Procesar, EntornoGetExactoYEnOrden) {
    instalar_modo("entorno");
    setenv("PATH", "/usr/bin:/bin", 1);
    struct Caso {
        const char* recurso;
        const char* query;
    } casos[] = {
        {"/entorno.cgi?color=rojo&talla=3", "color=rojo&talla=3"},
        {"/entorno.cgi", ""},
        {"/entorno.cgi?", ""},
        {"/entorno.cgi?a=1?b=2", "a=1?b=2"},
        {"/entorno.cgi?x=%41+b#f:g", "x=%41+b#f:g"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.recurso);
        Res r = procesar("GET", c.recurso);
        EXPECT_EQ(r->estado, 200);
        EXPECT_EQ(lineas(cuerpo(r.get())),
                  (std::vector<std::string>{"REQUEST_METHOD=GET", std::string("QUERY_STRING=") + c.query,
                                            "CONTENT_LENGTH=0", "SERVER_SOFTWARE=tavorin web server 1.0",
                                            "SERVER_NAME=127.0.0.1", "GATEWAY_INTERFACE=CGI/1.0",
                                            "SERVER_PROTOCOL=HTTP/1.1", "SERVER_PORT=8080"}));
        EXPECT_STREQ(util_buscar(r->cabecera, "Content-Type"), "text/plain");
    }
}

// A POST gets no QUERY_STRING line, even with a query in its target. The body "a=1&b=2" counts 7,
// and of the 20-digit port the first 17 digits are passed on.
TEST_F(Procesar, EntornoPostSinQueryYPuertoCortado) {
    instalar_modo("entorno");
    util_agregar(param_.get(), "server.puerto", "12345678901234567890");
    Res r = procesar("POST", "/entorno.cgi?x=1", "a=1&b=2");
    EXPECT_EQ(lineas(cuerpo(r.get())),
              (std::vector<std::string>{"REQUEST_METHOD=POST", "CONTENT_LENGTH=7",
                                        "SERVER_SOFTWARE=tavorin web server 1.0", "SERVER_NAME=127.0.0.1",
                                        "GATEWAY_INTERFACE=CGI/1.0", "SERVER_PROTOCOL=HTTP/1.1",
                                        "SERVER_PORT=12345678901234567"}));
}

TEST_F(Procesar, PaginaPorDefectoCgiYGetConCuerpo) {
    instalar_modo("entorno");
    util_agregar(param_.get(), "server.pagina", "./cgi-bin/entorno.cgi");
    Res r = procesar("GET", "/");
    // at() throws on a short answer, so a program that printed nothing fails the test instead of
    // being read past its end.
    EXPECT_EQ(lineas(cuerpo(r.get())).at(0), "REQUEST_METHOD=GET");
    // A GET body is announced but not passed on: the program's input stays the host's.
    Res g = procesar("GET", "/entorno.cgi", "abc");
    EXPECT_EQ(lineas(cuerpo(g.get())).at(2), "CONTENT_LENGTH=3");
}

TEST_F(Procesar, CuerposMayoresQueUnaTuberiaNoSeTraban) {
    // 1 MiB is far more than a Linux pipe holds by default. A host that wrote the whole body
    // before reading, or waited for the end before reading, would block for good against one of
    // the two programs.
    std::string grande(1 << 20, '\0');
    // The values run from 0 to 250 and repeat after 251 bytes, which divides no power of two, so a
    // block lost or sent twice shifts the pattern and shows.
    for (size_t i = 0; i < grande.size(); ++i) grande[i] = static_cast<char>(i * 7 % 251);
    // eco reads to the end of its input before it answers; espejo answers
    // while it reads, so its output fills the pipe before the body is in.
    for (const char* modo : {"eco", "espejo"}) {
        SCOPED_TRACE(modo);
        instalar_modo(modo);
        Res r = procesar("POST", std::string("/") + modo + ".cgi", grande);
        EXPECT_EQ(r->estado, 200);
        // Compared inside EXPECT_TRUE so that a failure prints the length and not a megabyte of
        // bytes.
        EXPECT_TRUE(cuerpo(r.get()) == grande) << "got " << r->largo << " bytes";
        EXPECT_STREQ(util_buscar(r->cabecera, "Content-Length"), std::to_string(grande.size()).c_str());
    }
}

TEST_F(Procesar, ProgramaQueNoLeeSuEntradaNoTumbaAlAnfitrion) {
    instalar_modo("ignora");
    // A known mask with SIGUSR1 alone in it: afterwards it must be exactly this again, whatever
    // the engine blocked while it wrote.
    sigset_t antes;
    sigemptyset(&antes);
    sigaddset(&antes, SIGUSR1);
    ASSERT_EQ(sigprocmask(SIG_SETMASK, &antes, nullptr), 0);
    // The default action of SIGPIPE is on: one reaching us ends the test.
    signal(SIGPIPE, SIG_DFL);
    // The body cannot fit the pipe, so the host is still writing when the program ends and meets a
    // closed pipe.
    Res r = procesar("POST", "/ignora.cgi", std::string(1 << 20, 'b'));
    EXPECT_EQ(r->estado, 200);
    EXPECT_EQ(cuerpo(r.get()), "ignorado");
    sigset_t ahora, pendientes;
    sigprocmask(SIG_SETMASK, nullptr, &ahora);
    EXPECT_EQ(sigismember(&ahora, SIGPIPE), 0);
    EXPECT_EQ(sigismember(&ahora, SIGUSR1), 1);
    // A SIGPIPE that was blocked but not consumed would still be pending here and would strike at
    // some later unblocking.
    sigpending(&pendientes);
    EXPECT_EQ(sigismember(&pendientes, SIGPIPE), 0);
}

TEST_F(Procesar, SalidaEnVariasPiezas) {
    instalar_modo("piezas");
    Res r = procesar("GET", "/piezas.cgi");
    std::string esperado;
    // Five pieces, a to e, of 100 bytes each: 500 bytes in all.
    for (char c = 'a'; c < 'f'; ++c) esperado += std::string(100, c);
    EXPECT_EQ(cuerpo(r.get()), esperado);

    instalar_script("cien_kb.sh", "cien.cgi", fs::perms::owner_all);
    Res s = procesar("GET", "/cien.cgi");
    // Fifty lines of 2047 letters and a newline make 102400 bytes, so the answer has to grow past
    // what one pipe buffer gives.
    EXPECT_EQ(s->largo, 50 * 2048);
    EXPECT_EQ(cuerpo(s.get()), [] {
        std::string t;
        for (int i = 0; i < 50; ++i) t += std::string(2047, 'k') + "\n";
        return t;
    }());
}

TEST_F(Procesar, ImagenPngByteAByte) {
    instalar_modo("png");
    std::string png(reinterpret_cast<const char*>(kPng), sizeof kPng);
    // Also a larger binary body with zero bytes throughout.
    std::string grande(200000, '\0');
    for (size_t i = 0; i < grande.size(); i += 3) grande[i] = static_cast<char>(i % 256);
    // The image has its first zero at its ninth byte, so a length taken with strlen would be 8.
    // The second round repeats this with a body larger than a pipe.
    for (const std::string& img : {png, png + grande}) {
        escribir("imagen.png", img);
        Res r = procesar("GET", "/png.cgi");
        EXPECT_EQ(r->largo, static_cast<long>(img.size()));
        EXPECT_TRUE(cuerpo(r.get()) == img);
        EXPECT_STREQ(util_buscar(r->cabecera, "Content-Type"), "image/png");
        EXPECT_STREQ(util_buscar(r->cabecera, "Content-Length"), std::to_string(img.size()).c_str());
    }
}

TEST_F(Procesar, TiempoAgotadoTerminaElGrupoYDa504) {
    instalar_modo("sinfin");
    // The limit is in seconds; the program itself would not end.
    util_agregar(param_.get(), "server.cgi.tiempo", "1");
    auto inicio = std::chrono::steady_clock::now();
    Res r = procesar("GET", "/sinfin.cgi");
    auto duro = std::chrono::steady_clock::now() - inicio;
    EXPECT_EQ(r->estado, 504);
    EXPECT_STREQ(r->mensaje, "Tiempo de espera agotado");
    EXPECT_EQ(r->cuerpo, nullptr);
    EXPECT_EQ(pares(r->cabecera).size(), 3u);
    EXPECT_LT(duro, std::chrono::seconds(15));  // bounded by the limit, not by the program
    // The program leaves its own process number here and that of a child it started, so both can
    // be looked up after the kill.
    std::ifstream f("pids.txt");
    int programa = 0, nieto = 0;
    ASSERT_TRUE(f >> programa >> nieto);
    // -1 means there is no such child any more. 0 would mean it still runs, and its number that it
    // was left as a zombie.
    EXPECT_EQ(waitpid(programa, nullptr, WNOHANG), -1) << "the program must be reaped";
    // The grandchild is not ours to wait for; another process reaps it at its own pace, so its
    // state is polled for up to 2 seconds.
    for (int i = 0; i < 100 && !terminado(nieto); ++i) usleep(20000);
    EXPECT_TRUE(terminado(nieto)) << "the program's own child must be killed too";
}

TEST_F(Procesar, SalidaSinFinDa502) {
    instalar_modo("torrente");
    // The limit is in bytes; the program writes without end, so only this stops it.
    util_agregar(param_.get(), "server.cgi.max.salida", "100000");
    Res r = procesar("GET", "/torrente.cgi");
    EXPECT_EQ(r->estado, 502);
    EXPECT_STREQ(r->mensaje, "Salida del programa demasiado grande");
    EXPECT_EQ(r->cuerpo, nullptr);
    // Asks for any child at all. errno is read by the next line, so no call may come between them.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no child left behind
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(Procesar, ProgramaQueNoArrancaDaLaPaginaDeError) {
    instalar_script("sin_shebang.sh", "permiso.cgi", fs::perms::owner_read | fs::perms::owner_write);
    // Buffered trace text must not end up in the page.
    printf("texto pendiente de la traza");
    // The pending text has no newline and stays in the stdio buffer, which a forked child
    // inherits. A child that flushed it on leaving would write it into the pipe ahead of the page.
    for (const char* metodo : {"GET", "POST"}) {
        SCOPED_TRACE(metodo);
        Res r = procesar(metodo, "/permiso.cgi", std::strcmp(metodo, "POST") == 0 ? "a=1" : "");
        EXPECT_EQ(r->estado, 200);
        EXPECT_STREQ(util_buscar(r->cabecera, "Content-Type"), "text/html");
        // Error 13 is what exec gives for a file without execute permission. The error page is
        // written as ordinary program output, which is why the status is still 200.
        EXPECT_EQ(cuerpo(r.get()),
                  std::string("<!DOCTYPE html><body><p>Error [13,Permission denied] ejecutando [./cgi-bin/permiso.cgi], "
                              "metodo ") + metodo + "</p></body></html>\n");
    }
}

// The kernel refuses to run a script without a "#!" line, so this passes only if the file is then
// handed to the shell.
TEST_F(Procesar, ScriptSinPrimeraLineaCorrePorElShell) {
    instalar_script("sin_shebang.sh", "sh.cgi", fs::perms::owner_all);
    Res r = procesar("GET", "/sh.cgi");
    EXPECT_EQ(cuerpo(r.get()), "sin primera linea");
}

TEST_F(Procesar, NombreSinBarraNoSeBuscaEnElPath) {
    // With an empty CGI directory a resource without '/' maps to a bare name.
    util_agregar(param_.get(), "server.directorio.cgi", "");
    // The real program lies in the working folder under the same bare name as the decoy that PATH
    // leads to.
    fs::copy_file(kModos, "entorno.cgi");
    fs::create_directories("señuelo");
    escribir("señuelo/entorno.cgi", "#!/bin/sh\nprintf 'A: b\\r\\n\\r\\nsenuelo'\n");
    fs::permissions("señuelo/entorno.cgi", fs::perms::owner_all);
    // An exec that searches PATH for names without '/' would now find the decoy, whose body reads
    // "senuelo".
    setenv("PATH", (dir_ / "señuelo").c_str(), 1);
    Res r = procesar("GET", "entorno.cgi");
    EXPECT_EQ(lineas(cuerpo(r.get())).at(0), "REQUEST_METHOD=GET");
}

TEST_F(Procesar, LosHijosDelAnfitrionSiguenSiendoSuyos) {
    pid_t propio = fork();
    // Ends at once without running the test's clean-up; 7 is the mark looked for at the end.
    if (propio == 0) _exit(7);
    siginfo_t info;
    // WNOWAIT waits for the child to end but leaves it to be reaped, so it is there to be taken by
    // mistake while the CGI program runs.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(propio), &info, WEXITED | WNOWAIT), 0);  // a zombie now
    instalar_modo("piezas");
    Res r = procesar("GET", "/piezas.cgi");
    EXPECT_EQ(r->largo, 500);
    int estado = 0;
    // Fails with -1 if the engine waited for any child instead of for its own program.
    ASSERT_EQ(waitpid(propio, &estado, 0), propio);
    EXPECT_EQ(WEXITSTATUS(estado), 7);
}

TEST_F(Procesar, OtrosMetodosDan400SinTocarNada) {
    for (const char* metodo : {"HEAD", "PUT", "DELETE", "OPTIONS"}) {
        SCOPED_TRACE(metodo);
        testing::internal::CaptureStdout();
        std::string texto = std::string(metodo) + " /index.html HTTP/1.1\r\n\r\n";
        Pet pet(util_peticion(texto.c_str(), param_.get()));
        Res r(util_respuesta());
        // Noted before the processing, as the answer starts out with headers of its own, which
        // must come through unchanged.
        Pares antes = pares(r->cabecera);
        // Drops the parser's trace, so the second capture holds the processing alone.
        testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        util_procesar(-1, param_.get(), mime_.get(), pet.get(), r.get());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "util_procesar(): fin\n");
        EXPECT_EQ(r->estado, 400);
        EXPECT_STREQ(r->mensaje, "Peticion Erronea");
        EXPECT_EQ(r->cuerpo, nullptr);
        EXPECT_EQ(pares(r->cabecera), antes);
    }
}

TEST_F(Procesar, RecursosQueFaltanYSegmentosPuntoPunto) {
    instalar_modo("entorno");
    escribir("datos.txt", "datos");
    // Lies where "/a/../b.html" would lead, next to a real folder a, so the 404 comes from
    // refusing the ".." segment and not from a missing file.
    escribir("b.html", "b");
    // Only a segment that is exactly ".." is refused; "a..b" and "..." are ordinary names, and
    // dots in the query do not count.
    escribir("a..b/x", "x");
    escribir(".../y", "y");
    escribir("d.txt", "d");
    fs::create_directory("a");
    fs::copy_file(kModos, "x.cgi");
    fs::create_directory("sub");
    // Nobody writes to the fifo, so a plain blocking open for reading would hang here instead of
    // giving the 404.
    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    struct Caso {
        const char* metodo;
        const char* recurso;
        int estado;
        const char* cuerpo;
    } casos[] = {
        {"GET", "/no-existe.html", 404, "<p>no esta</p>"},
        {"GET", "/../datos.txt", 404, "<p>no esta</p>"},
        {"GET", "/a/../b.html", 404, "<p>no esta</p>"},
        {"GET", "/../x.cgi", 404, "<p>no esta</p>"},
        {"GET", "/a..b/x", 200, "x"},
        {"GET", "/.../y", 200, "y"},
        {"GET", "/d.txt?r=../..", 200, "d"},
        {"GET", "/sub", 404, "<p>no esta</p>"},
        {"GET", "/fifo", 404, "<p>no esta</p>"},
        {"GET", "/", 200, "<p>inicio</p>"},
        {"POST", "/no-existe.cgi", 404, "<p>no esta</p>"},
        {"POST", "/b.html", 200, "b"},
        {"POST", "/../datos.txt", 404, "<p>no esta</p>"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(std::string(c.metodo) + " " + c.recurso);
        Res r = procesar(c.metodo, c.recurso, std::strcmp(c.metodo, "POST") == 0 ? "z=1" : "");
        EXPECT_EQ(r->estado, c.estado);
        EXPECT_EQ(cuerpo(r.get()), c.cuerpo);
    }
}

// Targets are decoded before the dot segments are looked for, so "%2e%2e" meets the same 404 as
// "..". An encoded slash or zero byte gives 400: decoded, "/datos.txt%00.cgi" would end in .cgi as
// text but name datos.txt to the system.
TEST_F(Procesar, RutasCodificadas) {
    instalar_modo("entorno");
    escribir("a b.txt", "con blanco");
    escribir("a\xc3\xb1o.html", "anio");
    escribir("datos.txt", "datos");
    const struct {
        const char* metodo;
        const char* recurso;
        int estado;
        const char* inicio;  // of the body
    } casos[] = {
        {"GET", "/a%20b.txt", 200, "con blanco"},
        {"GET", "/a%C3%B1o.html", 200, "anio"},
        {"GET", "/a%c3%b1o.html?q=%20", 200, "anio"},
        {"GET", "/entorno%2Ecgi", 200, "REQUEST_METHOD=GET"},
        {"POST", "/entorno%2ecgi", 200, "REQUEST_METHOD=POST"},
        {"GET", "/%2e%2e/datos.txt", 404, "<p>no esta</p>"},
        {"GET", "/a/%2E./datos.txt", 404, "<p>no esta</p>"},
        {"GET", "/a%2Fb.txt", 400, ""},
        {"GET", "/a%2f..%2fdatos.txt", 400, ""},
        {"POST", "/datos.txt%00.cgi", 400, ""},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(std::string(c.metodo) + " " + c.recurso);
        Res r = procesar(c.metodo, c.recurso, std::strcmp(c.metodo, "POST") == 0 ? "z=1" : "");
        EXPECT_EQ(r->estado, c.estado);
        EXPECT_TRUE(cuerpo(r.get()).starts_with(c.inicio)) << cuerpo(r.get());
        if (c.estado == 400) {
            EXPECT_STREQ(r->mensaje, "Peticion Erronea");
            EXPECT_EQ(r->cuerpo, nullptr);
        }
    }
}

// The road util_camino tells a host is the one the processing takes, for
// hostile targets as for plain ones, in both CGI modes; and no target gets
// a file from outside the working folder.
TEST_F(Procesar, CaminoEsElDelProceso) {
    // The site moves one folder down, so that the files written to ".." below really exist outside
    // it. A target that got out would then find something to serve, instead of passing the test
    // with a 404.
    fs::create_directory("www");
    fs::current_path("www");
    escribir("../secreto.txt", "SECRETO");
    escribir("../index.html", "SECRETO");
    escribir("../fuera.cgi", "#!/bin/sh\necho SECRETO\n");
    fs::permissions("../fuera.cgi", fs::perms::owner_all);
    escribir("noesta.html", "<p>no esta</p>");
    escribir("index.html", "<p>inicio</p>");
    escribir("hola.txt", "hola");
    escribir("sub/a.txt", "a");
    // A folder whose name is the six characters %2e%2e. Only a doubly encoded target may reach it:
    // "/%252e%252e/" decodes once to this name.
    escribir("%2e%2e/secreto.txt", "literal");
    instalar_modo("entorno");
    // For these only the outcome matters: no outside content and no status 200.
    const char* hostiles[] = {
        "/../secreto.txt", "/%2e%2e/secreto.txt", "/%2E%2e/secreto.txt", "/.%2e/secreto.txt", "/%2e./secreto.txt",
        "/sub/%2e%2e/%2e%2e/secreto.txt", "/./%2e%2e/secreto.txt", "/sub/./../../secreto.txt", "/sub/..",
        "/sub/%2e%2e", "/%c0%ae%c0%ae/secreto.txt", "/..%2fsecreto.txt",
        "/%2e%2e%2fsecreto.txt", "/%2e%2e%00/secreto.txt", "/%2e%2e/fuera.cgi", "/cgi-bin/%2e%2e/%2e%2e/fuera.cgi",
        "/%2e%2e/www/entorno.cgi", "/entorno.cgi/%2e%2e/%2e%2e/secreto.txt", "..", "%2e%2e",
        // A folder's index from outside the root.
        "/../", "/%2e%2e/", "/.%2E/", "/sub/../../", "/sub/%2e%2e/%2e%2e/", "/%2e%2e/?a", "/..%2f", "/%2e%2e%00/",
    };
    const struct {
        const char* recurso;
        int camino;
    } llanos[] = {
        {"/hola.txt", UTIL_CAMINO_ARCHIVO}, {"/%68ola.txt", UTIL_CAMINO_ARCHIVO},
        {"/sub/a.txt", UTIL_CAMINO_ARCHIVO}, {"/sub", UTIL_CAMINO_ARCHIVO},
        // Decoded once: the name of a folder in the root, not a way out.
        {"/%252e%252e/secreto.txt", UTIL_CAMINO_ARCHIVO},
        {"/", UTIL_CAMINO_ARCHIVO}, {"/no-existe", UTIL_CAMINO_ARCHIVO},
        {"/entorno.cgi", UTIL_CAMINO_CGI}, {"/entorno%2ecgi?a=..", UTIL_CAMINO_CGI},
        {"/no-existe.cgi", UTIL_CAMINO_AUSENTE}, {"/a%2fb", UTIL_CAMINO_ERRONEO},
    };
    // Joins both lists; -1 marks a target whose road is not prescribed.
    std::vector<std::pair<std::string, int>> casos;
    for (const char* h : hostiles) casos.emplace_back(h, -1);
    for (const auto& l : llanos) casos.emplace_back(l.recurso, l.camino);
    // A long name and a run of slashes push the dot segment far into the path, where a scan that
    // stops early would miss it.
    casos.emplace_back("/" + std::string(300, 'x') + std::string(200, '/') + "%2e%2e/secreto.txt", -1);
    // Seven bytes a turn give 903, and with the file name 915, which still fits the 1023 bytes a
    // target may have, so nothing is cut off.
    std::string largo;
    while (largo.size() < 900) largo += "/%2e%2e";
    casos.emplace_back(largo + "/secreto.txt", -1);
    // Settings are added and not taken away: the second pass has the standard CGI mode, the third
    // has that mode and an index.
    for (int pasada = 0; pasada < 3; ++pasada) {
        bool estandar = pasada == 1;
        if (pasada == 1) util_agregar(param_.get(), "server.cgi.estandar", "si");
        if (pasada == 2) util_agregar(param_.get(), "server.indice", "index.html");
        for (auto [recurso, esperado] : casos) {
            // With an index set, a folder named without its slash is redirected instead of being
            // tried as a file.
            if (pasada == 2 && recurso == "/sub") esperado = UTIL_CAMINO_CARPETA;
            for (const char* metodo : {"GET", "POST"}) {
                SCOPED_TRACE(std::string(metodo) + " " + recurso + (estandar ? " (standard mode)" : "") +
                             (pasada == 2 ? " (with an index)" : ""));
                std::string texto = std::string(metodo) + " " + recurso + " HTTP/1.1\r\nHost: x\r\n\r\n";
                Pet pet(util_peticion(texto.c_str(), param_.get()));
                int camino = util_camino(param_.get(), pet.get());
                if (esperado >= 0) {
                    EXPECT_EQ(camino, esperado);
                }
                Res res(util_respuesta());
                int fd = -1;
                // With a threshold of 1 byte, the static files written here are left in their
                // file, so both ways of handing over a body are met in this loop.
                util_procesar_archivo(-1, param_.get(), mime_.get(), pet.get(), res.get(), nullptr, 1, &fd);
                std::string cuerpo_res = cuerpo(res.get());
                if (fd >= 0) {
                    // The body is fetched from the descriptor so that the search for SECRETO below
                    // covers it too. pread takes the offset as an argument and leaves the
                    // descriptor's own position alone.
                    cuerpo_res.resize(static_cast<size_t>(res->largo));
                    EXPECT_EQ(pread(fd, cuerpo_res.data(), cuerpo_res.size(), 0), res->largo);
                    util_soltar_archivo(fd);
                }
                EXPECT_EQ(cuerpo_res.find("SECRETO"), std::string::npos);
                if (esperado < 0) {
                    EXPECT_NE(res->estado, 200) << pet->recurso_fisico;
                }
                // Ties the road foretold by util_camino to what the processing then did. The file
                // road allows a missing file but never program output; the CGI road demands it.
                switch (camino) {
                case UTIL_CAMINO_ERRONEO: EXPECT_EQ(res->estado, 400); break;
                case UTIL_CAMINO_AUSENTE: EXPECT_EQ(cuerpo_res, "<p>no esta</p>"); break;
                case UTIL_CAMINO_ARCHIVO:
                    EXPECT_TRUE(res->estado == 200 || cuerpo_res == "<p>no esta</p>") << cuerpo_res;
                    EXPECT_EQ(cuerpo_res.find("REQUEST_METHOD"), std::string::npos);
                    break;
                case UTIL_CAMINO_CGI: EXPECT_NE(cuerpo_res.find("REQUEST_METHOD="), std::string::npos); break;
                case UTIL_CAMINO_CARPETA: EXPECT_EQ(res->estado, 301); break;
                default: ADD_FAILURE() << camino;
                }
            }
        }
    }
}

// server.indice: a path that ends with '/' gets that file of the folder, a
// folder named without the '/' is sent to it, and without the setting
// nothing of this happens.
TEST_F(Procesar, IndiceDeCarpeta) {
    instalar_modo("entorno");
    escribir("docs/index.html", "<p>docs</p>");
    escribir("docs/sub/index.html", "<p>sub</p>");
    escribir("a b/index.html", "<p>blanco</p>");
    // A folder without an index. "/vacia/" is a 404, yet "/vacia" is still redirected: the
    // redirect asks only whether the folder is there.
    fs::create_directories("vacia");
    fs::create_directories("cgi-bin/app");
    fs::copy_file(kModos, "cgi-bin/app/entorno.cgi");
    // The redirect puts the slash before the query and keeps the target's encoding: "/docs?a=1&b"
    // goes to "/docs/?a=1&b", and "/a%20b" to "/a%20b/".
    const struct {
        const char* indice;  // null: the setting is absent
        const char* recurso;
        int estado;
        const char* cuerpo;
        const char* location;  // null: none
    } casos[] = {
        {"index.html", "/docs/", 200, "<p>docs</p>", nullptr},
        {"index.html", "/docs/?a=1", 200, "<p>docs</p>", nullptr},
        {"index.html", "/docs/sub/", 200, "<p>sub</p>", nullptr},
        {"index.html", "/a%20b/", 200, "<p>blanco</p>", nullptr},
        {"index.html", "/", 200, "<p>inicio</p>", nullptr},
        {"index.html", "/?x", 200, "<p>inicio</p>", nullptr},
        {"index.html", "/docs", 301, "", "/docs/"},
        {"index.html", "/docs?a=1&b", 301, "", "/docs/?a=1&b"},
        {"index.html", "/docs/sub", 301, "", "/docs/sub/"},
        {"index.html", "/a%20b", 301, "", "/a%20b/"},
        {"index.html", "/docs/index.html", 200, "<p>docs</p>", nullptr},
        {"index.html", "/vacia/", 404, "<p>no esta</p>", nullptr},
        {"index.html", "/vacia", 301, "", "/vacia/"},
        {"index.html", "/no-existe/", 404, "<p>no esta</p>", nullptr},
        {"index.html", "/no-existe", 404, "<p>no esta</p>", nullptr},
        {"index.html", "/docs:x", 404, "<p>no esta</p>", nullptr},
        {"index.html", "/docs/../docs/", 404, "<p>no esta</p>", nullptr},
        // The index of a folder of programs runs from the CGI folder only.
        {"entorno.cgi", "/app/", 200, "REQUEST_METHOD=GET", nullptr},
        // A name with '/' or a dot name is no index.
        {"../index.html", "/docs/", 404, "<p>no esta</p>", nullptr},
        {"..", "/docs/", 404, "<p>no esta</p>", nullptr},
        {"", "/docs/", 404, "<p>no esta</p>", nullptr},
        {nullptr, "/docs/", 404, "<p>no esta</p>", nullptr},
        {nullptr, "/docs", 404, "<p>no esta</p>", nullptr},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(std::string(c.recurso) + " with index " + (c.indice != nullptr ? c.indice : "(none)"));
        // At most one pair of this key exists at a time, so removing it makes the null rows run
        // without the setting and not with the previous row's.
        util_borrar_clave(param_.get(), "server.indice");
        if (c.indice != nullptr) util_agregar(param_.get(), "server.indice", c.indice);
        Res r = procesar("GET", c.recurso);
        EXPECT_EQ(r->estado, c.estado);
        // Compared by its start because a program's output goes on after its first line. An empty
        // start matches any body; for the redirects the length of 0 is checked below.
        EXPECT_TRUE(cuerpo(r.get()).starts_with(c.cuerpo)) << cuerpo(r.get());
        const char* location = util_buscar(r->cabecera, "Location");
        // EXPECT_STREQ takes two nulls as equal, so a null in the table asserts that there is no
        // Location header.
        EXPECT_STREQ(location, c.location);
        if (c.location != nullptr) {
            EXPECT_STREQ(r->mensaje, "Moved Permanently");
            EXPECT_STREQ(util_buscar(r->cabecera, "Content-Length"), "0");
        }
    }
}

TEST_F(Procesar, SinExtensionCgiSeSirveComoArchivo) {
    // Its own list, as the fixture's one is used for CGI tests and this case needs
    // server.cgi.extension to be absent.
    Lista param(util_nuevo());
    util_agregar(param.get(), "server.pagina", "./index.html");
    util_agregar(param.get(), "server.directorio.cgi", "./cgi-bin");
    util_agregar(param.get(), "server.puerto", "8080");
    escribir("x.cgi", "#!/bin/sh\necho hola\n");
    // Made executable so that running it would succeed and answer "hola"; the bytes of the script
    // prove that it was only read.
    fs::permissions("x.cgi", fs::perms::owner_all);
    std::string texto = "GET /x.cgi HTTP/1.1\r\n\r\n";
    Pet pet(util_peticion(texto.c_str(), param.get()));
    Res r(util_respuesta());
    util_procesar(-1, param.get(), mime_.get(), pet.get(), r.get());
    EXPECT_EQ(cuerpo(r.get()), "#!/bin/sh\necho hola\n");
}

TEST_F(Procesar, TrazaDelCaminoCgi) {
    instalar_modo("ignora");
    std::string texto = "GET /ignora.cgi?a=1 HTTP/1.1\r\n\r\n";
    Pet pet(util_peticion(texto.c_str(), param_.get()));
    Res r(util_respuesta());
    // Starts after the parse, whose own trace would otherwise come first in the comparison.
    testing::internal::CaptureStdout();
    util_procesar(-1, param_.get(), mime_.get(), pet.get(), r.get());
    // The texts and their order are fixed here word for word. The length 8 is that of "ignorado",
    // the body without its header block.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "util_procesar(): GET\n"
              "util_procesar(): GET, ejecuto cgi en metodo GET\n"
              "util_procesar(): GET, QUERY_STRING=[QUERY_STRING=a=1]\n"
              "util_procesar_cabecera(): CGI,GET cgi buffer[Content-Type: text/plain\r\n\r\nignorado]\n"
              "util_procesar_cabecera(): CGI,GET cabecera [Content-Type]=[text/plain]\n"
              "util_procesar_cabecera(): CGI,GET largo=[8] cuerpo[ignorado]\n"
              "util_procesar_cabecera(): fin!\n"
              "util_procesar(): CGI,GET libero buffer\n"
              "util_procesar(): CGI,GET espero por finalizacion de proceso cgi\n"
              "util_procesar(): CGI,GET finalizo proceso cgi\n"
              "util_procesar(): fin\n");
}

// A static answer as the wire and the trace show it: processed and written
// either with the body in memory or with the body left in the file.  Pointer
// values and descriptor numbers, which differ from run to run, are masked.
struct Escrita {
    int archivo = -1;  // what util_procesar_archivo left (-1 without it)
    // This and sin_cuerpo are filled only when the answer goes through util_procesar_archivo.
    long largo = 0;
    bool sin_cuerpo = false;
    std::string wire;
    std::string trace;
};

std::string enmascarar(std::string t) {
    // For example "0x7f3a" becomes PTR and "sd=12" becomes sd=N, which lets two runs be compared
    // as text.
    t = std::regex_replace(t, std::regex("0x[0-9a-f]+"), "PTR");
    return std::regex_replace(t, std::regex("sd=[0-9]+"), "sd=N");
}

// Adds a helper that answers one target in either of two ways and records both the bytes written
// and the trace.
class DesdeArchivo : public Procesar {
protected:
    Escrita servir(const std::string& recurso, long umbral /* -1: in memory */) {
        std::string texto = "GET " + recurso + " HTTP/1.1\r\nHost: prueba\r\n\r\n";
        Pet pet(util_peticion_largo(texto.data(), static_cast<long>(texto.size()), param_.get()));
        Res res(util_respuesta());
        util_borrar_clave(res->cabecera, "Date");  // a second may pass between two answers
        Escrita e;
        // The answer is written to a pipe, which stands in for the client's connection.
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        // The pipe must be read while the answer is being written: a body of 100 KiB does not fit
        // in it and the writer would wait for good. Only this thread touches e.wire until it is
        // joined.
        std::thread lector([&] {
            char buf[65536];
            for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) e.wire.append(buf, static_cast<size_t>(n));
        });
        testing::internal::CaptureStdout();
        if (umbral < 0) {
            util_procesar_conexion(-1, param_.get(), mime_.get(), pet.get(), res.get(), nullptr);
            util_enviar_respuesta(fds[1], res.get());
        } else {
            util_procesar_archivo(-1, param_.get(), mime_.get(), pet.get(), res.get(), nullptr, umbral, &e.archivo);
            e.largo = res->largo;
            e.sin_cuerpo = res->cuerpo == nullptr;
            util_enviar_respuesta_archivo(fds[1], res.get(), e.archivo, 0);
        }
        fflush(stdout);
        e.trace = enmascarar(testing::internal::GetCapturedStdout());
        // Closing the write end is what ends the reader's loop, so it has to come before the join.
        close(fds[1]);
        lector.join();
        close(fds[0]);
        // Given back only now, since the writer above reads the body from this descriptor.
        util_soltar_archivo(e.archivo);
        return e;
    }
};

// A fixed sequence that starts 0, 16, 32, 49, so a test can make the expected body anew instead of
// keeping it.
std::string bytes_variados(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) >> 3);
    return s;
}

TEST_F(DesdeArchivo, MismosBytesYMismaTrazaQueEnMemoria) {
    escribir("grande.html", bytes_variados(100 * 1024));
    escribir("chico.html", "<p>chico</p>");
    struct Caso {
        const char* recurso;
        bool en_archivo;
    } casos[] = {{"/grande.html", true}, {"/chico.html", false}, {"/falta.html", false}, {"/", false}};
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.recurso);
        Escrita memoria = servir(c.recurso, -1);
        Escrita archivo = servir(c.recurso, 32 * 1024);
        EXPECT_EQ(archivo.archivo >= 0, c.en_archivo);
        EXPECT_EQ(archivo.sin_cuerpo, c.en_archivo);
        EXPECT_EQ(archivo.wire, memoria.wire);
        EXPECT_EQ(archivo.trace, memoria.trace);
    }
    Escrita g = servir("/grande.html", 32 * 1024);
    EXPECT_EQ(g.largo, 100 * 1024);
    // The loop only shows that both ways agree; this compares the body with the file's real
    // content. The body begins 4 bytes after the start of the first blank line.
    EXPECT_EQ(g.wire.substr(g.wire.find("\r\n\r\n") + 4), bytes_variados(100 * 1024));
}

// What a load without copy gives: the status and the body, read from the
// descriptor when the body was left in the file.
struct Carga {
    int estado = 0;
    bool en_archivo = false;
    std::string cuerpo;
    std::string largo;  // Content-Length
};

// The answer to GET `recurso`, a static body of `umbral` bytes or more left
// in the file, whose lent descriptor goes to *fd.
Res procesar_sin_copia(clave_valor* param, clave_valor* mime, const std::string& recurso, long umbral, int* fd) {
    // The caller must give *fd back with util_soltar_archivo when it is 0 or more; below 0 the
    // body is in the answer itself.
    std::string texto = "GET " + recurso + " HTTP/1.1\r\n\r\n";
    Pet pet(util_peticion(texto.c_str(), param));
    Res res(util_respuesta());
    util_procesar_archivo(-1, param, mime, pet.get(), res.get(), nullptr, umbral, fd);
    return res;
}

Carga cargar_sin_copia(clave_valor* param, clave_valor* mime, const std::string& recurso) {
    int fd = -1;
    // Bodies from 32 KiB up are left in the file; the tests below size their files around this
    // number.
    Res res = procesar_sin_copia(param, mime, recurso, 32 * 1024, &fd);
    Carga c;
    c.estado = res->estado;
    c.en_archivo = fd >= 0;
    if (const char* l = util_buscar(res->cabecera, "Content-Length")) c.largo = l;
    if (fd < 0) {
        c.cuerpo = cuerpo(res.get());
        return c;
    }
    c.cuerpo.resize(static_cast<size_t>(res->largo));
    // Read before the loan is returned, because the descriptor may be closed once it is back.
    EXPECT_EQ(pread(fd, c.cuerpo.data(), c.cuerpo.size(), 0), res->largo);
    util_soltar_archivo(fd);
    return c;
}

// A file sent from the file may be kept open between loads; any change after
// a load must show at the next one, headers and bytes.
TEST_F(DesdeArchivo, UnaCargaRepetidaVeCadaCambio) {
    // Both are 40 KiB, above the threshold and equal in length, so size alone cannot tell the new
    // content from the old.
    const std::string antes = bytes_variados(40 * 1024), otro(40 * 1024, 'x');
    struct Caso {
        const char* nombre;
        const char* archivo;
        // Run between the loads. Renaming puts a new file under the old name, while rewriting
        // keeps the same file and changes what is in it.
        std::function<void()> cambiar;
        int estado;
        bool en_archivo;
        std::string despues;
    } casos[] = {
        {"rewritten at the same length", "a.bin", [&] { escribir("a.bin", otro); }, 200, true, otro},
        {"renamed over", "b.bin", [&] { escribir("b.nuevo", otro); fs::rename("b.nuevo", "b.bin"); }, 200, true, otro},
        {"grown", "c.bin", [&] { escribir("c.bin", antes + "++"); }, 200, true, antes + "++"},
        {"shrunk below the threshold", "d.bin", [] { escribir("d.bin", "chico"); }, 200, false, "chico"},
        {"removed", "e.bin", [] { fs::remove("e.bin"); }, 404, false, "<p>no esta</p>"},
    };
    for (const Caso& c : casos) escribir(c.archivo, antes);
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        // Loaded twice so that the second load can use what the first one kept; the change then
        // has to be noticed by a warm state.
        for (int vez = 0; vez < 2; ++vez) {
            Carga primera = cargar_sin_copia(param_.get(), mime_.get(), std::string("/") + c.archivo);
            EXPECT_TRUE(primera.en_archivo);
            EXPECT_EQ(primera.cuerpo == antes, true);
        }
        c.cambiar();
        Carga luego = cargar_sin_copia(param_.get(), mime_.get(), std::string("/") + c.archivo);
        EXPECT_EQ(luego.estado, c.estado);
        EXPECT_EQ(luego.en_archivo, c.en_archivo);
        EXPECT_EQ(luego.cuerpo == c.despues, true);
        // Checks that the header follows the new content as well: the removed file answers with
        // the 14 bytes of the error page.
        EXPECT_EQ(luego.largo, std::to_string(c.despues.size()));
    }
}

// A forked child may close every descriptor it inherited, and open others
// under the same numbers: what the parent kept open is never the child's.
TEST_F(DesdeArchivo, UnHijoNoUsaLoQueElPadreGuardoAbierto) {
    const std::string contenido = bytes_variados(40 * 1024);
    escribir("padre.bin", contenido);
    escribir("senuelo.bin", std::string(40 * 1024, 's'));
    // Fills whatever the engine keeps in the parent before the fork.
    ASSERT_TRUE(cargar_sin_copia(param_.get(), mime_.get(), "/padre.bin").en_archivo);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Frees the inherited numbers above the standard three, so the decoys opened next take
        // them over, lowest first.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        std::vector<int> senuelos;
        for (int i = 0; i < 8; ++i) senuelos.push_back(open("senuelo.bin", O_RDONLY));
        // An engine that trusted the inherited number would send the decoy's letters; one that
        // closed it would close a decoy.
        Carga c = cargar_sin_copia(param_.get(), mime_.get(), "/padre.bin");
        // The child's own descriptors under the parent's numbers stay open.
        bool abiertos = std::all_of(senuelos.begin(), senuelos.end(), [](int fd) { return fcntl(fd, F_GETFD) >= 0; });
        // The child's test failures do not reach the parent, so the verdict travels in the exit
        // status. _exit also skips the fixture's clean-up, which is the parent's to do.
        _exit(c.en_archivo && c.cuerpo == contenido && abiertos ? 0 : 1);
    }
    int estado = 0;
    ASSERT_EQ(waitpid(pid, &estado, 0), pid);
    EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0) << estado;
}

// A lent descriptor stays open while it is out, even when its version is
// no longer the file's; given back, a dropped version is closed.
TEST_F(DesdeArchivo, UnPrestamoDuraHastaQueVuelve) {
    const std::string viejo = bytes_variados(40 * 1024), nuevo(40 * 1024, 'n');
    escribir("p.bin", viejo);
    auto prestar = [&](int* fd) { procesar_sin_copia(param_.get(), mime_.get(), "/p.bin", 32 * 1024, fd); };
    int primero = -1, segundo = -1;
    prestar(&primero);  // opened and kept
    // The same descriptor is now out twice, so two returns are needed before it may be closed.
    prestar(&segundo);  // the kept one, lent again
    ASSERT_GE(primero, 0);
    EXPECT_EQ(segundo, primero);
    util_soltar_archivo(segundo);
    escribir("p.nuevo", nuevo);
    // The old file loses its name but can still be read through an open descriptor.
    fs::rename("p.nuevo", "p.bin");
    int tercero = -1;
    prestar(&tercero);  // another version: the old one is dropped, still lent once
    ASSERT_GE(tercero, 0);
    std::string leido(viejo.size(), '\0');
    // Still the old bytes, although the name already leads to the new file.
    ASSERT_EQ(pread(primero, leido.data(), leido.size(), 0), static_cast<ssize_t>(viejo.size()));
    EXPECT_EQ(leido == viejo, true);
    util_soltar_archivo(primero);
    // Nothing may open a descriptor between the return and this check, or the number could be in
    // use again.
    EXPECT_EQ(fcntl(primero, F_GETFD), -1);  // its last loan came back
    ASSERT_EQ(pread(tercero, leido.data(), leido.size(), 0), static_cast<ssize_t>(nuevo.size()));
    EXPECT_EQ(leido == nuevo, true);
    util_soltar_archivo(tercero);
    EXPECT_GE(fcntl(tercero, F_GETFD), 0);  // kept for the next load
}

// A full non-blocking socket ends the writer early; the caller sends the
// rest from the file, from where the count says.
TEST_F(DesdeArchivo, SocketLlenoDevuelveLoEscrito) {
    // 3 MiB, more than the socket buffers take while nobody reads.
    const std::string contenido = bytes_variados(3 << 20);
    escribir("tres.bin", contenido);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Makes a full buffer end the write with an error instead of blocking the test, which has no
    // reader yet.
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    int fd = -1;
    testing::internal::CaptureStdout();
    Res res = procesar_sin_copia(param_.get(), mime_.get(), "/tres.bin", 0, &fd);
    ASSERT_GE(fd, 0);
    long escritos = util_enviar_respuesta_archivo(sv[0], res.get(), fd, 0);
    std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_NE(trace.find("util_enviar_respuesta(): envio cuerpo\n"), std::string::npos);
    // The length of the head is worked out from its parts: the status line, the blank line, and
    // for each header the name, ": ", the value and CRLF. It turns the count of bytes written into
    // a place in the body.
    size_t cabeza = std::strlen("HTTP/1.1 200 OK\r\n") + 2;
    for (const auto& [k, v] : pares(res->cabecera)) cabeza += k.size() + 2 + v.size() + 2;
    // Nobody read meanwhile: the socket took the head and a part of the body.
    ASSERT_GE(escritos, static_cast<long>(cabeza));
    // Less than the whole proves that the writer stopped early, so the rest of the test has
    // something to send.
    ASSERT_LT(static_cast<size_t>(escritos), cabeza + contenido.size());

    std::string wire;
    std::thread lector([&] {
        char buf[65536];
        for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;) wire.append(buf, static_cast<size_t>(n));
    });
    // Blocking again, now that a reader is running, so sendfile waits for room instead of failing.
    fcntl(sv[0], F_SETFL, 0);
    // Where the body goes on: with a head of 150 bytes and 200000 written, the file continues at
    // 199850. sendfile then moves this offset on by what it sent.
    off_t desde = escritos - static_cast<long>(cabeza);
    while (desde < static_cast<off_t>(contenido.size()))
        if (sendfile(sv[0], fd, &desde, contenido.size() - static_cast<size_t>(desde)) <= 0) break;
    // Gives the reader its end of input; the join would otherwise wait for good.
    close(sv[0]);
    lector.join();
    close(sv[1]);
    util_soltar_archivo(fd);
    // A wrong count would leave a gap or a repeat at the seam, which shows in the size here or in
    // the bytes compared next.
    ASSERT_EQ(wire.size(), cabeza + contenido.size());
    EXPECT_EQ(wire.substr(cabeza) == contenido, true);
}

}  // namespace
