/*
 * Checks how the output of a CGI program is captured from a descriptor and then turned into an
 * HTTP response. The capture tests fork a writer behind a pipe and compare what util_leer_salida
 * returned with what was written. The header tests skip the pipe: they build the buffer in memory,
 * hand it with its size to util_procesar_cabecera on a response fresh from util_respuesta, and
 * compare header pairs, body and status. Both functions trace to standard output, so tests of the
 * trace start gtest's capture before the call and collect it right after.
 */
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
    // The child leaves through _exit, so the stdio buffers and exit handlers it inherited from the
    // test process do not run a second time.
    if (pid == 0) {
        close(fds[0]);
        escritor(fds[1]);
        _exit(0);
    }
    // The parent must drop its own write end first: while any writer is open the pipe never
    // reports end of file, and the read below would not finish.
    close(fds[1]);
    // Reading comes before waitpid because a large output, such as the 300000-byte case, overfills
    // a pipe of usual capacity. The child would block in write while the parent waited for it.
    char* buf = util_leer_salida(fds[0], tamanio);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_NE(buf, nullptr);
    // The data is taken up to the first zero byte, bounded by the reported size, so a writer used
    // here must not send zero bytes itself.
    std::string datos(buf, strnlen(buf, static_cast<size_t>(*tamanio)));
    EXPECT_EQ(*tamanio % 1024, 0);
    // Together with the multiple-of-1024 check this forces an extra block when the data fills one
    // exactly: 1024 bytes of data need a size of at least 2048.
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
        // write may accept only part of the data, so the loop resumes at the first unsent byte. On
        // an error it gives up, and the caller's comparison then shows the shortfall.
        ssize_t w = write(fd, s.data() + hecho, s.size() - hecho);
        if (w <= 0) return;
        hecho += static_cast<size_t>(w);
    }
}

TEST(LeerSalida, LeeHastaElFinEnBloquesEnteros) {
    // Sizes around the block edge: 1023 bytes leave room for just one zero in the first block,
    // 1024 leave none. 3 * 1024 - 72 is 3000, ending inside the third block.
    for (size_t n : {0u, 1u, 1023u, 1024u, 3 * 1024u - 72, 300000u}) {
        SCOPED_TRACE(n);
        std::string datos(n, 'z');
        // A cycle of 26 letters does not line up with 1024-byte blocks (1024 % 26 is 10), so a
        // lost or repeated block shifts the letters and breaks the comparison.
        for (size_t i = 0; i < n; ++i) datos[i] = static_cast<char>('a' + i % 26);
        // Starts at -1 so that a size never written is noticed: -1 % 1024 is -1, not 0.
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
            // The pauses make the reader see about 100 bytes at a time, far less than a block. A
            // reader that took a short read for the end would return only the first letters.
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
    // Descriptor -1 makes the read fail with EBADF, which is 9 on Linux. The caller still gets a
    // zeroed block of 1024 bytes and must free it.
    char* buf = util_leer_salida(-1, &tamanio);
    std::string traza = testing::internal::GetCapturedStdout();
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(tamanio, 1024);
    EXPECT_EQ(buf[0], 0);
    free(buf);
    EXPECT_EQ(traza, "util_leer_salida(): Error [9,Bad file descriptor] leyendo de file descriptor [-1]\n");
}

// The output is a std::string rather than a C string so that a row can hold a zero byte inside it.
struct CasoCabecera {
    const char* nombre;
    std::string salida;
    Pares agregadas;  // pairs added in front of the three of a fresh response, from the head
    std::string cuerpo;
};

TEST(ProcesarCabecera, FormatoDeSalidaCgi) {
    // Expected pairs run backwards because each header goes in at the front: "A: 1", "B: 2" gives
    // Content-Length, B, A. Only spaces after the colon are skipped; a tab or trailing blanks stay
    // in the value. The first empty line, ended by CR LF or LF, closes the header, and later lines
    // are body even if they look like headers. Content-Length counts the body up to its first zero
    // byte, so "ab\0cd" gives 2.
    const CasoCabecera casos[] = {
        {"una cabecera", "Content-Type: text/html\r\n\r\n<p>hola</p>",
         {{"Content-Length", "11"}, {"Content-Type", "text/html"}}, "<p>hola</p>"},
        {"dos cabeceras, la ultima primero", "A: 1\r\nB: 2\r\n\r\n", {{"Content-Length", "0"}, {"B", "2"}, {"A", "1"}}, ""},
        {"Status es una cabecera mas", "Status: 404 Not Found\r\n\r\nx",
         {{"Content-Length", "1"}, {"Status", "404 Not Found"}}, "x"},
        {"sin blancos", "Name:value\r\n\r\n", {{"Content-Length", "0"}, {"Name", "value"}}, ""},
        {"muchos blancos", "Name:    value\r\n\r\n", {{"Content-Length", "0"}, {"Name", "value"}}, ""},
        {"TAB queda en el valor", "Name:\tvalue\r\n\r\n", {{"Content-Length", "0"}, {"Name", "\tvalue"}}, ""},
        {"blancos finales quedan", "A: 1  \r\n\r\n", {{"Content-Length", "0"}, {"A", "1  "}}, ""},
        {"LF solos", "A: 1\nB: 2\n\nbody", {{"Content-Length", "4"}, {"B", "2"}, {"A", "1"}}, "body"},
        {"CR LF y LF mezclados", "A: 1\r\nB: 2\n\r\nbody", {{"Content-Length", "4"}, {"B", "2"}, {"A", "1"}}, "body"},
        {"LF y luego CR LF", "A: 1\nB: 2\r\n\nbody", {{"Content-Length", "4"}, {"B", "2"}, {"A", "1"}}, "body"},
        {"linea del cuerpo con forma de cabecera", "Content-Type: text/plain\n\nSet-Cookie: robado=1\nX: y\n",
         {{"Content-Length", "26"}, {"Content-Type", "text/plain"}}, "Set-Cookie: robado=1\nX: y\n"},
        {"el cuerpo conserva sus lineas vacias", "A: 1\n\nx\r\n\r\ny\n\n", {{"Content-Length", "8"}, {"A", "1"}},
         "x\r\n\r\ny\n\n"},
        {"sin cabecera, CR LF", "\r\n<p>x</p>", {{"Content-Length", "8"}}, "<p>x</p>"},
        {"sin cabecera, LF", "\n<p>x</p>", {{"Content-Length", "8"}}, "<p>x</p>"},
        {"cero en el cuerpo lo termina", std::string("A: 1\r\n\r\nab\0cd", 14), {{"Content-Length", "2"}, {"A", "1"}}, "ab"},
        {"valor largo se corta a 1023", "V: " + std::string(1500, 'v') + "\r\n\r\nb",
         {{"Content-Length", "1"}, {"V", std::string(1023, 'v')}}, "b"},
        // The server frames the answer: the program's own framing lines go.
        {"Content-Length propio no llega", "Content-Length: 99\r\n\r\nab", {{"Content-Length", "2"}}, "ab"},
        {"Content-Length corto y Transfer-Encoding",
         "Content-Length: 3\r\nTransfer-Encoding: chunked\r\nconnection: keep-alive\r\nX: y\r\n\r\nhello world",
         {{"Content-Length", "11"}, {"X", "y"}}, "hello world"},
        // One Date and one Server: the response's own.
        {"Date y Server propios no llegan",
         "Date: Mon, 01 Jan 2001 00:00:00 GMT\r\nserver: otro/2.0\r\nX: y\r\nSERVER: tercero\r\n\r\nab",
         {{"Content-Length", "2"}, {"X", "y"}}, "ab"},
    };
    for (const CasoCabecera& c : casos) {
        SCOPED_TRACE(c.nombre);
        // Zero-padded like a capture buffer.
        std::string buf = c.salida + std::string(1024 - c.salida.size() % 1024, '\0');
        Res r(util_respuesta());
        util_procesar_cabecera(r.get(), buf.data(), static_cast<int>(buf.size()), "GET");
        Pares h = pares(r->cabecera);
        // Three more pairs belong to the fresh response. This has to be an ASSERT: with fewer
        // pairs the iterator range below would run past the end.
        ASSERT_EQ(h.size(), c.agregadas.size() + 3);
        EXPECT_EQ(Pares(h.begin(), h.begin() + static_cast<long>(c.agregadas.size())), c.agregadas);
        EXPECT_EQ(cuerpo(r.get()), c.cuerpo);
        ASSERT_NE(r->cuerpo, nullptr);
        // The body carries a zero byte after its counted length, so its allocation is at least
        // largo + 1 bytes.
        EXPECT_EQ(static_cast<char*>(r->cuerpo)[r->largo], '\0');
        // Holds for the "Status: 404 Not Found" row too: that line is passed on as a plain header
        // and does not change the response's status.
        EXPECT_EQ(r->estado, 200);
        EXPECT_STREQ(r->mensaje, "OK");
    }
}

TEST(ProcesarCabecera, DateDelProgramaSoloSiLaRespuestaNoTieneUna) {
    std::string salida = "Date: Mon, 01 Jan 2001 00:00:00 GMT\r\nDate: Tue, 02 Jan 2001 00:00:00 GMT\r\n\r\n";
    salida.resize(1024, '\0');
    Res r(util_respuesta());
    // With the response's own Date gone, the program's first Date is accepted. From then on the
    // response has one, so the second is dropped.
    util_borrar_clave(r->cabecera, "Date");
    util_procesar_cabecera(r.get(), salida.data(), static_cast<int>(salida.size()), "GET");
    EXPECT_EQ(pares(r->cabecera), (Pares{{"Content-Length", "0"},
                                         {"Date", "Mon, 01 Jan 2001 00:00:00 GMT"},
                                         {"Connection", "close"},
                                         {"Server", "tavorin web server 1.0"}}));
}

TEST(ProcesarCabecera, CabeceraMalFormadaDa502SinNadaDelPrograma) {
    // por_que is the reason expected in the trace. In the zero-byte row the scan ends at that
    // byte, so the empty line after it does not count.
    const struct {
        const char* nombre;
        std::string salida;
        const char* por_que;
    } casos[] = {
        {"salida vacia", "", "falta la linea vacia tras la cabecera"},
        {"sin linea vacia", "Content-Type: text/plain\r\n", "falta la linea vacia tras la cabecera"},
        {"sin fin de linea", "A: 1", "falta la linea vacia tras la cabecera"},
        {"cero en la cabecera", std::string("A: 1\0\r\n\r\nx", 10), "falta la linea vacia tras la cabecera"},
        {"linea sin dos puntos", "hello\r\nX-A: 1\r\n\r\nz", "linea sin ':' en la cabecera"},
        {"linea sin dos puntos tras otra", "A: 1\nB\n\nz", "linea sin ':' en la cabecera"},
        {"blanco en el nombre", "Bad Name: x\r\n\r\n", "nombre de cabecera no valido"},
        {"blanco antes de los dos puntos", "Host : a\r\n\r\n", "nombre de cabecera no valido"},
        {"nombre vacio", ": x\r\n\r\n", "nombre de cabecera no valido"},
        {"byte no ASCII en el nombre", "\xc3\x91: x\n\n", "nombre de cabecera no valido"},
        {"CR suelto en el valor", "A: 1\rB: 2\r\n\r\n", "caracter de control en un valor de cabecera"},
        {"byte de control en el valor", "A: 1\x01\r\n\r\n", "caracter de control en un valor de cabecera"},
        {"DEL en el valor", "A: 1\x7f\n\n", "caracter de control en un valor de cabecera"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nombre);
        std::string buf = c.salida + std::string(1024 - c.salida.size() % 1024, '\0');
        Res r(util_respuesta());
        // Snapshot for the all-or-nothing rule: in "A: 1\nB\n\nz" the first line is sound, yet A
        // must not reach the response once B is refused.
        Pares antes = pares(r->cabecera);
        // An earlier body is planted so the checks can tell that a refusal clears both pointer and
        // length, rather than finding them empty from the start.
        r->cuerpo = malloc(4);
        r->largo = 4;
        testing::internal::CaptureStdout();
        util_procesar_cabecera(r.get(), buf.data(), static_cast<int>(buf.size()), "GET");
        std::string traza = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r->estado, 502);
        EXPECT_STREQ(r->mensaje, "Salida del programa mal formada");
        EXPECT_EQ(r->cuerpo, nullptr);
        EXPECT_EQ(r->largo, 0);
        EXPECT_EQ(pares(r->cabecera), antes);
        // Searched for instead of compared whole, because the trace also holds the lines before
        // the fault, which differ from row to row.
        EXPECT_NE(traza.find(std::string("salida mal formada (") + c.por_que + "), respuesta 502\n"),
                  std::string::npos)
            << traza;
    }
}

TEST(ProcesarCabecera, NoLeeMasAllaDelTamanioYReemplazaElCuerpo) {
    // Exactly sized, no zero padding: the scan must stop at the size.
    std::string exacto = "A: 1\r\n\r\nabc";
    // A heap block of exactly 11 bytes with no terminator, so a memory checker can catch a read
    // past the given size.
    char* buf = static_cast<char*>(malloc(exacto.size()));
    memcpy(buf, exacto.data(), exacto.size());
    Res r(util_respuesta());
    r->cuerpo = malloc(10);
    r->largo = 10;
    util_procesar_cabecera(r.get(), buf, static_cast<int>(exacto.size()), "POST");
    EXPECT_EQ(cuerpo(r.get()), "abc");
    free(buf);

    // Cut inside the empty line: the block never ends.
    std::string corto = "A: 1\r\n\r";
    Res r2(util_respuesta());
    util_procesar_cabecera(r2.get(), corto.data(), static_cast<int>(corto.size()), "GET");
    EXPECT_EQ(r2->estado, 502);
    // The 7 bytes end after a lone CR, so the sound "A: 1" line is discarded along with the rest.
    EXPECT_EQ(util_buscar(r2->cabecera, "A"), nullptr);
}

TEST(ProcesarCabecera, TrazaDeSalidaMalFormadaSinLoQueSigue) {
    // Only the sound lines before the fault are traced, masked as usual.
    std::string salida = "Set-Cookie: sid=SECRETO1\r\nmala linea\r\nCookie: SECRETO2\r\n\r\ncuerpo";
    salida.resize(1024, '\0');
    Res r(util_respuesta());
    testing::internal::CaptureStdout();
    util_procesar_cabecera(r.get(), salida.data(), static_cast<int>(salida.size()), "POST");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "util_procesar_cabecera(): CGI,POST cgi buffer[Set-Cookie: ********\r\n]\n"
              "util_procesar_cabecera(): CGI,POST salida mal formada (linea sin ':' en la cabecera), respuesta 502\n"
              "util_procesar_cabecera(): fin!\n");
}

TEST(ProcesarCabecera, TrazaSinValoresSecretos) {
    std::string salida = "Set-Cookie: sid=SECRETO1\r\nX-Otro: visible\r\ncookie: SECRETO2\r\n\r\ncuerpo";
    // Padded to two blocks, yet the expected trace ends at "cuerpo": it stops at the first zero
    // byte, not at the size.
    salida.resize(2048, '\0');
    Res r(util_respuesta());
    testing::internal::CaptureStdout();
    util_procesar_cabecera(r.get(), salida.data(), static_cast<int>(salida.size()), "GET");
    std::string traza = testing::internal::GetCapturedStdout();
    // The lower-case "cookie" line checks that names are matched for masking without regard to
    // case.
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
    std::string salida = "X-A: ab\r\n\r\nl1\r\n\x1b[31mrojo\t.\x01";
    Res r(util_respuesta());
    testing::internal::CaptureStdout();
    util_procesar_cabecera(r.get(), salida.data(), static_cast<int>(salida.size()), "GET");
    std::string traza = testing::internal::GetCapturedStdout();
    // Escaping touches only the trace; the body keeps its raw bytes. Its length is therefore 16,
    // with ESC and the final \x01 counted as one byte each.
    EXPECT_EQ(cuerpo(r.get()), "l1\r\n\x1b[31mrojo\t.\x01");
    EXPECT_EQ(traza,
              "util_procesar_cabecera(): CGI,GET cgi buffer[X-A: ab\r\n\r\nl1\r\n\\x1b[31mrojo\t.\\x01]\n"
              "util_procesar_cabecera(): CGI,GET cabecera [X-A]=[ab]\n"
              "util_procesar_cabecera(): CGI,GET largo=[16] cuerpo[l1\r\n\\x1b[31mrojo\t.\\x01]\n"
              "util_procesar_cabecera(): fin!\n");
}

}  // namespace
