#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ayuda_motor.h"
#include "util.h"

using namespace motor;

namespace {

// Runs `escritor` in a child whose standard output is a pipe and captures
// that pipe with util_leer_salida.
template <class F>
std::string capturar(F escritor, int* tamanio) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        escritor(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    char* buf = util_leer_salida(fds[0], tamanio);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_NE(buf, nullptr);
    std::string datos(buf, strnlen(buf, static_cast<size_t>(*tamanio)));
    EXPECT_EQ(*tamanio % 1024, 0);
    EXPECT_GT(static_cast<size_t>(*tamanio), datos.size()) << "no zero byte after the data";
    for (int i = static_cast<int>(datos.size()); i < *tamanio; ++i) {
        if (buf[i] != 0) {
            ADD_FAILURE() << "non-zero byte after the data at " << i;
            break;
        }
    }
    free(buf);
    return datos;
}

void escribir_todo(int fd, const std::string& s) {
    size_t hecho = 0;
    while (hecho < s.size()) {
        ssize_t w = write(fd, s.data() + hecho, s.size() - hecho);
        if (w <= 0) return;
        hecho += static_cast<size_t>(w);
    }
}

TEST(LeerSalida, LeeHastaElFinEnBloquesEnteros) {
    for (size_t n : {0u, 1u, 1023u, 1024u, 3 * 1024u - 72, 300000u}) {
        SCOPED_TRACE(n);
        std::string datos(n, 'z');
        for (size_t i = 0; i < n; ++i) datos[i] = static_cast<char>('a' + i % 26);
        int tamanio = -1;
        EXPECT_EQ(capturar([&](int fd) { escribir_todo(fd, datos); }, &tamanio), datos);
        if (n == 0) {
            EXPECT_EQ(tamanio, 1024);
        }
    }
}

TEST(LeerSalida, NoSeDetieneEnUnaLecturaCorta) {
    int tamanio = 0;
    std::string got = capturar(
        [](int fd) {
            for (char c : {'a', 'b', 'c'}) {
                escribir_todo(fd, std::string(100, c));
                usleep(30000);
            }
        },
        &tamanio);
    EXPECT_EQ(got, std::string(100, 'a') + std::string(100, 'b') + std::string(100, 'c'));
}

TEST(LeerSalida, ErrorDeLecturaDevuelveLoQueHayYLoTraza) {
    int tamanio = 0;
    testing::internal::CaptureStdout();
    char* buf = util_leer_salida(-1, &tamanio);
    std::string traza = testing::internal::GetCapturedStdout();
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(tamanio, 1024);
    EXPECT_EQ(buf[0], 0);
    free(buf);
    EXPECT_EQ(traza, "util_leer_salida(): Error [9,Bad file descriptor] leyendo de file descriptor [-1]\n");
}

struct CasoCabecera {
    const char* nombre;
    std::string salida;
    Pares agregadas;  // pairs added in front of the three of a fresh response, from the head
    std::string cuerpo;
};

TEST(ProcesarCabecera, FormatoDeSalidaCgi) {
    const CasoCabecera casos[] = {
        {"una cabecera", "Content-Type: text/html\r\n\r\n<p>hola</p>",
         {{"Content-Length", "11"}, {"Content-Type", "text/html"}}, "<p>hola</p>"},
        {"dos cabeceras, la ultima primero", "A: 1\r\nB: 2\r\n\r\n", {{"Content-Length", "0"}, {"B", "2"}, {"A", "1"}}, ""},
        {"Status es una cabecera mas", "Status: 404 Not Found\r\n\r\nx",
         {{"Content-Length", "1"}, {"Status", "404 Not Found"}}, "x"},
        {"Content-Length propio queda detras", "Content-Length: 99\r\n\r\nab",
         {{"Content-Length", "2"}, {"Content-Length", "99"}}, "ab"},
        {"salida vacia", "", {{"Content-Length", "0"}, {"", ""}}, ""},
        {"sin blancos", "Name:value\r\n\r\n", {{"Content-Length", "0"}, {"Name", "value"}}, ""},
        {"muchos blancos", "Name:    value\r\n\r\n", {{"Content-Length", "0"}, {"Name", "value"}}, ""},
        {"TAB queda en el valor", "Name:\tvalue\r\n\r\n", {{"Content-Length", "0"}, {"Name", "\tvalue"}}, ""},
        {"LF solos", "A: 1\nB: 2\n\nbody", {{"Content-Length", "0"}, {"body", ""}, {"", "2"}, {"A", "1"}}, ""},
        {"sin linea vacia", "Content-Type: text/plain\r\n", {{"Content-Length", "0"}, {"Content-Type", "text/plain"}}, ""},
        {"sin cabecera", "\r\n<p>x</p>", {{"Content-Length", "0"}, {"\r\n<p>x</p>", ""}}, ""},
        {"nombre que cruza una linea", "hello\r\nX-A: 1\r\n\r\nz", {{"Content-Length", "1"}, {"hello\r\nX-A", "1"}}, "z"},
        {"cero en el cuerpo lo termina", std::string("A: 1\r\n\r\nab\0cd", 14), {{"Content-Length", "2"}, {"A", "1"}}, "ab"},
        {"valor largo se corta a 1023", "V: " + std::string(1500, 'v') + "\r\n\r\nb",
         {{"Content-Length", "1"}, {"V", std::string(1023, 'v')}}, "b"},
    };
    for (const CasoCabecera& c : casos) {
        SCOPED_TRACE(c.nombre);
        // Zero-padded like a capture buffer.
        std::string buf = c.salida + std::string(1024 - c.salida.size() % 1024, '\0');
        Res r(util_respuesta());
        util_procesar_cabecera(r.get(), buf.data(), static_cast<int>(buf.size()), "GET");
        Pares h = pares(r->cabecera);
        ASSERT_EQ(h.size(), c.agregadas.size() + 3);
        EXPECT_EQ(Pares(h.begin(), h.begin() + static_cast<long>(c.agregadas.size())), c.agregadas);
        EXPECT_EQ(cuerpo(r.get()), c.cuerpo);
        ASSERT_NE(r->cuerpo, nullptr);
        EXPECT_EQ(static_cast<char*>(r->cuerpo)[r->largo], '\0');
        EXPECT_EQ(r->estado, 200);
        EXPECT_STREQ(r->mensaje, "OK");
    }
}

TEST(ProcesarCabecera, NoLeeMasAllaDelTamanioYReemplazaElCuerpo) {
    // Exactly sized, no zero padding: the scan must stop at the size.
    std::string exacto = "A: 1\r\n\r\nabc";
    char* buf = static_cast<char*>(malloc(exacto.size()));
    memcpy(buf, exacto.data(), exacto.size());
    Res r(util_respuesta());
    r->cuerpo = malloc(10);
    r->largo = 10;
    util_procesar_cabecera(r.get(), buf, static_cast<int>(exacto.size()), "POST");
    EXPECT_EQ(cuerpo(r.get()), "abc");
    free(buf);

    std::string corto = "A: 1";  // the body start lies past the end
    Res r2(util_respuesta());
    util_procesar_cabecera(r2.get(), corto.data(), static_cast<int>(corto.size()), "GET");
    EXPECT_EQ(cuerpo(r2.get()), "");
    EXPECT_STREQ(util_buscar(r2->cabecera, "A"), "1");
}

TEST(ProcesarCabecera, TrazaSinValoresSecretos) {
    std::string salida = "Set-Cookie: sid=SECRETO1\r\nX-Otro: visible\r\ncookie: SECRETO2\r\n\r\ncuerpo";
    salida.resize(2048, '\0');
    Res r(util_respuesta());
    testing::internal::CaptureStdout();
    util_procesar_cabecera(r.get(), salida.data(), static_cast<int>(salida.size()), "GET");
    std::string traza = testing::internal::GetCapturedStdout();
    EXPECT_EQ(traza.find("SECRETO"), std::string::npos) << traza;
    EXPECT_STREQ(util_buscar(r->cabecera, "Set-Cookie"), "sid=SECRETO1");  // the response keeps it
    EXPECT_EQ(traza,
              "util_procesar_cabecera(): CGI,GET cgi buffer[Set-Cookie: ********\r\nX-Otro: visible\r\n"
              "cookie: ********\r\n\r\ncuerpo]\n"
              "util_procesar_cabecera(): CGI,GET cabecera [Set-Cookie]=[********]\n"
              "util_procesar_cabecera(): CGI,GET cabecera [X-Otro]=[visible]\n"
              "util_procesar_cabecera(): CGI,GET cabecera [cookie]=[********]\n"
              "util_procesar_cabecera(): CGI,GET largo=[6] cuerpo[cuerpo]\n"
              "util_procesar_cabecera(): fin!\n");
}

// A program's output keeps its line ends in the trace; other control bytes
// (an escape sequence echoed from a form) are shown as \xNN.
TEST(ProcesarCabecera, TrazaEscapaBytesDeControl) {
    std::string salida = "X-A: a\x1b" "b\r\n\r\nl1\r\n\x1b[31mrojo\t.";
    Res r(util_respuesta());
    testing::internal::CaptureStdout();
    util_procesar_cabecera(r.get(), salida.data(), static_cast<int>(salida.size()), "GET");
    std::string traza = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(util_buscar(r->cabecera, "X-A"), "a\x1b" "b");
    EXPECT_EQ(traza,
              "util_procesar_cabecera(): CGI,GET cgi buffer[X-A: a\\x1bb\r\n\r\nl1\r\n\\x1b[31mrojo\t.]\n"
              "util_procesar_cabecera(): CGI,GET cabecera [X-A]=[a\\x1bb]\n"
              "util_procesar_cabecera(): CGI,GET largo=[15] cuerpo[l1\r\n\\x1b[31mrojo\t.]\n"
              "util_procesar_cabecera(): fin!\n");
}

}  // namespace
