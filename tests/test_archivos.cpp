/*
 * Loads small files into HTTP responses and checks body, headers, status and printed trace. A MIME
 * table is a list of pairs read from text lines, newest first, and the first pair that fits a name
 * gives its Content-Type. A failed load returns 0 with a null body, and the not-found path builds
 * its 404 on that same loader. The last two tests depend on file age and on the mark set with
 * util_pasada, which belong to the process and not to the fixture.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ayuda_motor.h"
#include "util.h"

using namespace motor;

namespace {

class Archivos : public EnDirTemporal {
protected:
    Lista mime_{util_nuevo()};
    Res res_{util_respuesta()};

    void cargar_mime(const std::string& contenido) {
        escribir("mime.txt", contenido);
        util_cargar_mime(mime_.get(), "mime.txt");
    }
    // Uses its own response, so a Content-Type from an earlier load cannot be picked up. EXPECT is
    // needed because ASSERT does not compile in a function that returns a value. The fallback word
    // avoids building a std::string from null.
    std::string tipo_de(const char* nombre) {
        Res r(util_respuesta());
        EXPECT_EQ(util_cargar_archivo(r.get(), mime_.get(), nombre), 1) << nombre;
        const char* t = util_buscar(r->cabecera, "Content-Type");
        return t ? t : "(ninguno)";
    }
};

TEST_F(Archivos, ExisteCuentaCualquierEntradaYSigueEnlaces) {
    fs::create_directory("dir");
    escribir("a.txt", "a");
    fs::create_symlink("no-hay", "roto");
    EXPECT_EQ(util_archivo_existe("dir"), 1);
    EXPECT_EQ(util_archivo_existe("a.txt"), 1);
    EXPECT_EQ(util_archivo_existe("falta"), 0);
    EXPECT_EQ(util_archivo_existe("roto"), 0);
    EXPECT_EQ(util_archivo_existe(nullptr), 0);
}

TEST_F(Archivos, TablaMimeDelEjemploUltimaLineaQueCoincideGana) {
    cargar_mime("html\ttext/plain\n.html\ttext/html; charset=utf-8\n.png\timage/png\r\n");
    // The list is the reverse of the file, and the CR LF after image/png is not part of the value.
    // Both html and .html fit index.html; .html stands first in the list, so text/html wins.
    EXPECT_EQ(pares(mime_.get()), (Pares{{".png", "image/png"}, {".html", "text/html; charset=utf-8"},
                                         {"html", "text/plain"}}));
    for (const char* n : {"index.html", "a.png", "readme"}) escribir(n, "x");
    EXPECT_EQ(tipo_de("index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(tipo_de("a.png"), "image/png");
    EXPECT_EQ(tipo_de("readme"), "application/octet-stream");

    // The same two keys in the other order: html is now met before .html, so the same file becomes
    // text/plain. The longer key has no priority of its own.
    Lista invertida(util_nuevo());
    escribir("mime2.txt", ".html\ttext/html; charset=utf-8\nhtml\ttext/plain\n");
    util_cargar_mime(invertida.get(), "mime2.txt");
    Res r(util_respuesta());
    ASSERT_EQ(util_cargar_archivo(r.get(), invertida.get(), "index.html"), 1);
    EXPECT_STREQ(util_buscar(r->cabecera, "Content-Type"), "text/plain");
}

// The first TAB ends the key and the rest is the value, even if that starts with another TAB. A
// leading TAB gives an empty key, which fits both names here: on the last line it is met first and
// takes a.png from .png, on the first line it is met last and acts as a default.
TEST_F(Archivos, LineasRarasDeLaTablaMime) {
    struct Caso {
        const char* nombre;
        const char* tabla;
        const char* archivo;
        const char* tipo;
    } casos[] = {
        {"TAB inicial al final atrapa todo", ".png\timage/png\n\ttext/plain\n", "a.png", "text/plain"},
        {"TAB inicial al principio solo lo demas", "\ttext/plain\n.png\timage/png\n", "a.png", "image/png"},
        {"TAB inicial al principio, sin otra", "\ttext/plain\n.png\timage/png\n", "b.gif", "text/plain"},
        {"blanco como separador no vale", ".gif image/gif\n", "b.gif", "application/octet-stream"},
        {"segundo TAB empieza el valor", ".gif\t\timage/gif\n", "b.gif", "\timage/gif"},
    };
    escribir("a.png", "p");
    escribir("b.gif", "g");
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        mime_.reset(util_nuevo());
        cargar_mime(c.tabla);
        EXPECT_EQ(tipo_de(c.archivo), c.tipo);
    }
    mime_.reset(util_nuevo());
    // Without a TAB the whole line, newline included, becomes the key and the value is empty, so
    // it cannot fit b.gif. The blank line gives a key of one newline.
    cargar_mime(".gif image/gif\n\n");
    EXPECT_EQ(pares(mime_.get()), (Pares{{"\n", ""}, {".gif image/gif\n", ""}}));
}

TEST_F(Archivos, TablaMimeAusenteNoCambiaNadaNiEscribe) {
    testing::internal::CaptureStdout();
    util_cargar_mime(mime_.get(), "no-existe.txt");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(mime_->clave, nullptr);
    EXPECT_EQ(mime_->siguiente, nullptr);
}

TEST_F(Archivos, CargaConCabecerasEnOrdenYTraza) {
    escribir("hola.txt", "hola\n");
    // The key has the leading slash and still fits, while the trace below names the file as
    // hola.txt: the slash is dropped for the path but not for the MIME match.
    util_agregar(mime_.get(), "/hola.txt", "text/plain");
    testing::internal::CaptureStdout();
    ASSERT_EQ(util_cargar_archivo(res_.get(), mime_.get(), "/hola.txt"), 1);
    std::string traza = testing::internal::GetCapturedStdout();

    EXPECT_EQ(cuerpo(res_.get()), "hola\n");
    Pares h = pares(res_->cabecera);
    // Three headers from the load stand before the three the response started with. Each goes in
    // at the front, so Content-Length was added first and Content-Type last. ASSERT stops a short
    // list before h[3] reads past its end.
    ASSERT_EQ(h.size(), 6u);
    EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"Content-Type", "text/plain"}));
    EXPECT_EQ(h[1].first, "Last-Modified");
    char fecha[128];
    util_archivo_fhmodif(fecha, sizeof fecha, "hola.txt");
    EXPECT_EQ(h[1].second, fecha);
    EXPECT_EQ(h[2], (std::pair<std::string, std::string>{"Content-Length", "5"}));
    EXPECT_EQ(h[3].first, "Date");
    EXPECT_EQ(res_->estado, 200);

    char esperado[1024];
    // Read after the load, yet also expected in the line printed before the file was opened:
    // adding headers must leave the address of the list head unchanged.
    void* cab = res_->cabecera;
    snprintf(esperado, sizeof esperado,
             "util_cargar_archivo(): antes de fopen() res->cabecera=%p\n"
             "util_cargar_archivo(): tarchivo=[hola.txt]\n"
             "util_cargar_archivo(): util_agregar_clave() Content-Length: 5 res->cabecera=%p\n"
             "util_cargar_archivo(): chequeo mime type\n"
             "util_cargar_archivo(): fin chequeo mime type, encontre=1\n"
             "util_cargar_archivo(): fin\n",
             cab, cab);
    EXPECT_EQ(traza, esperado);
}

TEST_F(Archivos, VacioBinarioYContentLengthPrevio) {
    escribir("vacio", "");
    ASSERT_EQ(util_cargar_archivo(res_.get(), mime_.get(), "vacio"), 1);
    EXPECT_NE(res_->cuerpo, nullptr);
    EXPECT_EQ(res_->largo, 0);
    EXPECT_STREQ(util_buscar(res_->cabecera, "Content-Length"), "0");

    // A second load replaces the body; both Content-Length pairs stay, the new one first.
    std::string binario("\x89PNG\0\0\x01\xff", 8);
    // The explicit length of 8 keeps the two NUL bytes; handled as a C string, the content would
    // end after 4.
    escribir("b.bin", binario);
    ASSERT_EQ(util_cargar_archivo(res_.get(), mime_.get(), "b.bin"), 1);
    EXPECT_EQ(cuerpo(res_.get()), binario);
    std::vector<std::string> largos;
    for (auto& [k, v] : pares(res_->cabecera))
        if (k == "Content-Length") largos.push_back(v);
    EXPECT_EQ(largos, (std::vector<std::string>{"8", "0"}));
}

TEST_F(Archivos, LoQueNoEsArchivoRegularFallaSinBloquearNiTocarCabeceras) {
    fs::create_directory("dir");
    // Opening a FIFO for reading normally waits for a writer, and there is none, so a loader that
    // did this would hang the test instead of failing it.
    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, "sock");
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::string largo(256, 'a');
    escribir(largo.substr(0, 255), "cabe");  // 255 characters still open

    struct Caso {
        const char* nombre;
        const char* archivo;
    } casos[] = {
        {"falta", "no-existe"}, {"directorio", "dir"},          {"fifo", "fifo"},
        {"socket", "sock"},     {"dispositivo", "/dev/null"},   {"nulo", nullptr},
        {"ruta de 256", largo.c_str()},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        Res r(util_respuesta());
        r->cuerpo = malloc(4);
        r->largo = 4;
        Pares antes = pares(r->cabecera);
        EXPECT_EQ(util_cargar_archivo(r.get(), mime_.get(), c.archivo), 0);
        EXPECT_EQ(r->cuerpo, nullptr);
        EXPECT_EQ(r->largo, 0);
        EXPECT_EQ(pares(r->cabecera), antes);
        // A failed load leaves the status alone, so turning it into a 404 is up to the caller.
        EXPECT_EQ(r->estado, 200);
        EXPECT_STREQ(r->mensaje, "OK");
    }
    // This argument is also 256 characters long, but the leading slash does not count towards the
    // limit: 255 remain, and the file written above is found.
    std::string con_barra = "/" + largo.substr(0, 255);
    EXPECT_EQ(util_cargar_archivo(res_.get(), mime_.get(), con_barra.c_str()), 1);
    close(s);
}

TEST_F(Archivos, NoEncontradoConYSinPagina) {
    escribir("noesta.html", "<p>no</p>");
    util_agregar(mime_.get(), ".html", "text/html");
    Lista param(util_nuevo());
    util_agregar(param.get(), "server.pagina.no.encontrada", "noesta.html");
    util_cargar_archivo_noesta(param.get(), mime_.get(), res_.get());
    EXPECT_EQ(res_->estado, 404);
    EXPECT_STREQ(res_->mensaje, "Archivo no encontrado");
    EXPECT_EQ(cuerpo(res_.get()), "<p>no</p>");
    EXPECT_STREQ(util_buscar(res_->cabecera, "Content-Type"), "text/html");

    struct Caso {
        const char* nombre;
        const char* pagina;
        const char* traza;  // after the loader's first line
    } casos[] = {{"pagina ausente", "falta.html", "util_cargar_archivo(): tarchivo=[falta.html]\n"},
                 {"sin ajuste: la carga falla como la de un nombre nulo", nullptr, ""}};
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        Lista p(util_nuevo());
        // With no setting, the load fails as it does for a null name. The loader prints its first
        // line before that matters, so both cases expect it, and the tarchivo line needs a name.
        if (c.pagina) util_agregar(p.get(), "server.pagina.no.encontrada", c.pagina);
        Res r(util_respuesta());
        testing::internal::CaptureStdout();
        util_cargar_archivo_noesta(p.get(), mime_.get(), r.get());
        char esperado[512];
        snprintf(esperado, sizeof esperado, "util_cargar_archivo(): antes de fopen() res->cabecera=%p\n%s",
                 static_cast<void*>(r->cabecera), c.traza);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), esperado);
        EXPECT_EQ(r->estado, 404);
        EXPECT_STREQ(r->mensaje, "Archivo no encontrado");
        EXPECT_EQ(r->cuerpo, nullptr);
        Pares h = pares(r->cabecera);
        ASSERT_EQ(h.size(), 3u);
        EXPECT_EQ(h[0].first, "Date");
        EXPECT_EQ(h[1].first, "Connection");
        EXPECT_EQ(h[2].first, "Server");
    }
}

// A file loaded again unchanged may come from memory, with the same trace;
// any change after a load must show at the next one.
TEST_F(Archivos, UnaCargaRepetidaVeCadaCambio) {
    struct Caso {
        const char* nombre;
        const char* archivo;
        void (*cambiar)();
        const char* despues;  // the body the next load must give; null: it fails
    } casos[] = {
        {"reescrito del mismo largo", "a.txt", [] { escribir("a.txt", "AAAA"); }, "AAAA"},
        {"reemplazado por rename", "b.txt", [] { escribir("b.nuevo", "BBBB"); fs::rename("b.nuevo", "b.txt"); }, "BBBB"},
        {"borrado", "c.txt", [] { fs::remove("c.txt"); }, nullptr},
        {"cambiado por un directorio", "d.txt", [] { fs::remove("d.txt"); fs::create_directory("d.txt"); }, nullptr},
    };
    // Writing all the files first lets one wait age the four together. Old and new bodies are both
    // 4 bytes long, so comparing lengths alone would not reveal a change.
    for (const Caso& c : casos) escribir(c.archivo, "1234");
    // Only a version at least a second old is ever kept.
    usleep(1'200'000);
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        std::string trazas[2];
        for (std::string& traza : trazas) {
            Res r(util_respuesta());
            testing::internal::CaptureStdout();
            ASSERT_EQ(util_cargar_archivo(r.get(), mime_.get(), c.archivo), 1);
            traza = testing::internal::GetCapturedStdout();
            EXPECT_EQ(cuerpo(r.get()), "1234");
            void* cab = r->cabecera;
            char puntero[32];
            snprintf(puntero, sizeof puntero, "%p", cab);
            // The head address can differ between responses, so it becomes P before the traces are
            // compared. The loop ends because P does not contain the address text.
            for (size_t i; (i = traza.find(puntero)) != std::string::npos;) traza.replace(i, strlen(puntero), "P");
        }
        EXPECT_EQ(trazas[1], trazas[0]);
        c.cambiar();
        Res r(util_respuesta());
        if (c.despues == nullptr) {
            EXPECT_EQ(util_cargar_archivo(r.get(), mime_.get(), c.archivo), 0);
            EXPECT_EQ(r->cuerpo, nullptr);
        } else {
            ASSERT_EQ(util_cargar_archivo(r.get(), mime_.get(), c.archivo), 1);
            EXPECT_EQ(cuerpo(r.get()), c.despues);
        }
    }
}

// Under one mark a kept file is looked at once; the next mark looks again,
// and a forked process starts without the parent's mark.
TEST_F(Archivos, UnaMarcaMiraUnaVezYUnHijoNoLaHereda) {
    escribir("m.txt", "1234");
    usleep(1'200'000);  // only a version at least a second old is kept
    auto carga = [this] {
        Res r(util_respuesta());
        return util_cargar_archivo(r.get(), mime_.get(), "m.txt") == 1 ? cuerpo(r.get()) : std::string("(falla)");
    };
    util_pasada(9);
    EXPECT_EQ(carga(), "1234");
    // Written while mark 9 still holds, so the parent is expected to go on answering 1234 until
    // the mark changes.
    escribir("m.txt", "WXYZ");
    pid_t hijo = fork();
    ASSERT_GE(hijo, 0);
    // The child reports through its exit code, since its test results would not reach the parent.
    // _exit skips the exit handlers and the stdio buffers copied from the parent.
    if (hijo == 0) _exit(carga() == "WXYZ" ? 0 : 1);
    int estado = 0;
    ASSERT_EQ(waitpid(hijo, &estado, 0), hijo);
    EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0) << "the child answered with the parent's look";
    EXPECT_EQ(carga(), "1234");
    util_pasada(10);
    EXPECT_EQ(carga(), "WXYZ");
    // The mark outlives the fixture; left at 10 it would carry over into later tests of this
    // process.
    util_pasada(0);
}

}  // namespace
