/*
 * Exercises the C functions that build, send, compose, trace and release an HTTP response record,
 * and those that write HTTP dates. The response tests take a record from util_respuesta(), and
 * those that send it change its headers, body or status first where needed, then pass it to a
 * writer on a pipe or socket pair. Stdout is captured around the call, so the bytes on the wire
 * and the trace text are checked apart. Trace on or off is state that outlasts a call, so the test
 * that turns it off must turn it on again for those that compare trace lines.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ayuda_motor.h"
#include "sin_memoria.h"
#include "util.h"

namespace {

using motor::Res;

// Reads until end of file or an error, so a caller must first close each copy of the write end, or
// have another thread do so, or this never returns.
std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// Writes the response into a pipe and returns {bytes on the wire, trace}.
std::pair<std::string, std::string> send(respuesta* r, int* sd = nullptr) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    if (sd) *sd = fds[1];
    // The reader runs before the writer starts: a pipe holds a limited amount, and a response
    // larger than that would block the writer for ever with nobody reading.
    std::string wire;
    std::thread reader([&] { wire = read_all(fds[0]); });
    testing::internal::CaptureStdout();
    util_enviar_respuesta(fds[1], r);
    fflush(stdout);
    std::string trace = testing::internal::GetCapturedStdout();
    // Closing the write end gives the reader its end of file; joining before this would hang.
    // `wire` may be used only after the join.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    return {wire, trace};
}

// Takes the text as UTC through timegm, whatever the local zone. Text that does not match, or that
// has anything left after "GMT", gives -1, which then fails the callers' lower bound check.
time_t parse_http_date(const char* text) {
    struct tm tm {};
    const char* end = strptime(text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return end != nullptr && *end == '\0' ? timegm(&tm) : -1;
}

// Replaces the body with a malloc copy, since the old one is released with free. An empty body
// still gets one byte, so cuerpo is not null and differs from a record without a body. largo
// carries the size, so zero bytes inside count.
void set_body(respuesta* r, const std::string& body) {
    free(r->cuerpo);
    r->cuerpo = malloc(body.size() ? body.size() : 1);
    memcpy(r->cuerpo, body.data(), body.size());
    r->largo = static_cast<long>(body.size());
}

// util_traza(0): the same bytes go out and the same record comes back, but
// no trace line is composed for the request, the answer or a list.
TEST(Traza, ApagadaNadaCambiaSinoLaTraza) {
    // Two answers may be made in different seconds, so the date is cut before bytes are compared.
    // The line's own CRLF stays, in both texts alike.
    auto sin_fecha = [](std::string s) {
        size_t i = s.find("Date: ");
        if (i != std::string::npos) s.erase(i, s.find("\r\n", i) - i);
        return s;
    };
    const char texto[] = "GET /hola.txt?x=1 HTTP/1.1\r\nHost: x\r\nCookie: a=b\r\n\r\n";
    clave_valor* param = util_nuevo();
    util_agregar(param, "server.pagina", "./index.html");
    util_agregar(param, "server.directorio.cgi", "./cgi-bin");
    struct Vuelta {
        std::string cable, traza_respuesta, traza_peticion, traza_lista, recurso_fisico;
    };
    // One round of the three traced operations, each with a capture of its own. send() captures
    // stdout itself, and googletest allows one stdout capture at a time, so it has to run outside
    // the others.
    auto vuelta = [&] {
        Vuelta v;
        respuesta* r = util_respuesta();
        set_body(r, "hola\n");
        std::tie(v.cable, v.traza_respuesta) = send(r);
        v.cable = sin_fecha(v.cable);
        util_borrar_res(r);
        free(r);
        testing::internal::CaptureStdout();
        // The length leaves out the literal's terminating zero, which is no part of the request.
        peticion* pet = util_peticion_largo(texto, sizeof texto - 1, param);
        fflush(stdout);
        v.traza_peticion = testing::internal::GetCapturedStdout();
        // Copied into a std::string here because the request is released just below.
        v.recurso_fisico = pet->recurso_fisico;
        util_borrar_pet(pet);
        free(pet);
        testing::internal::CaptureStdout();
        util_listar(param);
        fflush(stdout);
        v.traza_lista = testing::internal::GetCapturedStdout();
        return v;
    };
    Vuelta con = vuelta();
    util_traza(0);
    Vuelta sin = vuelta();
    util_traza(1);
    Vuelta otra_vez = vuelta();
    util_borrar(param);
    EXPECT_EQ(sin.cable, con.cable);
    EXPECT_EQ(sin.recurso_fisico, con.recurso_fisico);
    // The traces with the switch on must not be empty; otherwise the checks for empty traces below
    // would prove nothing.
    for (const std::string* t : {&con.traza_respuesta, &con.traza_peticion, &con.traza_lista}) EXPECT_NE(*t, "");
    EXPECT_EQ(sin.traza_respuesta, "");
    EXPECT_EQ(sin.traza_peticion, "");
    EXPECT_EQ(sin.traza_lista, "");
    // Back on, the lines are those of before.
    EXPECT_EQ(otra_vez.traza_lista, con.traza_lista);
    // The answer's trace is left out of this comparison: it holds the Date line, which can change
    // between rounds.
    EXPECT_EQ(otra_vez.traza_peticion, con.traza_peticion);
}

TEST(Respuesta, FreshRecordDefaults) {
    Res r(util_respuesta());
    EXPECT_STREQ(r->protocolo, "HTTP");
    EXPECT_STREQ(r->version, "1.1");
    EXPECT_EQ(r->estado, 200);
    EXPECT_STREQ(r->mensaje, "OK");
    EXPECT_EQ(r->cuerpo, nullptr);
    EXPECT_EQ(r->largo, 0);
    // Walks the list link by link, so the order Date, Connection, Server is checked as well as the
    // values, and the last link must be null.
    clave_valor* n = r->cabecera;
    ASSERT_STREQ(n->clave, "Date");
    EXPECT_EQ(strlen(n->valor), 29u);
    ASSERT_STREQ((n = n->siguiente)->clave, "Connection");
    EXPECT_STREQ(n->valor, "close");
    ASSERT_STREQ((n = n->siguiente)->clave, "Server");
    EXPECT_STREQ(n->valor, "tavorin web server 1.0");
    EXPECT_EQ(n->siguiente, nullptr);
}

TEST(Respuesta, DefaultAnswerIs107BytesWithExactTrace) {
    Res r(util_respuesta());
    // The expected date comes from the record itself, so the exact comparison does not depend on
    // the clock.
    std::string date = r->cabecera->valor;
    int sd = -1;
    auto [wire, trace] = send(r.get(), &sd);
    EXPECT_EQ(wire, "HTTP/1.1 200 OK\r\nDate: " + date +
                        "\r\nConnection: close\r\nServer: tavorin web server 1.0\r\n\r\n");
    // 17 for the status line, 37 for Date with its 29-character value, 19 for Connection, 32 for
    // Server and 2 for the blank line make 107.
    EXPECT_EQ(wire.size(), 107u);
    EXPECT_EQ(trace,
              "util_enviar_respuesta(): [HTTP/1.1 200 OK\r\n]\n"
              "util_enviar_respuesta(): inicio envio de cabeceras\n"
              "util_enviar_respuesta(): [Date: " + date + "\r\n]\n"
              "util_enviar_respuesta(): [Connection: close\r\n]\n"
              "util_enviar_respuesta(): [Server: tavorin web server 1.0\r\n]\n"
              "util_enviar_respuesta(): fin envio de cabeceras\n"
              "util_enviar_respuesta(): registro: [\r\n] len registro=[2] sd=" + std::to_string(sd) + "\n"
              "util_enviar_respuesta(): rc=2 errno=0 strerrno=[Success]\n"
              "util_enviar_respuesta(): envie retorno carro\\line feed\n"
              "util_enviar_respuesta(): fin!\n");
}

// The writer for a connection that stays open gives the specified writer's
// bytes and trace but for the Connection line.
TEST(Respuesta, ConnectionLineForAKeptConnection) {
    // A null conexion asks for no Connection line at all; otherwise it is the value of the single
    // line to be written.
    struct Caso {
        const char* nombre;
        const char* conexion;
        bool otra_linea;  // a module added a Connection line of its own
        const char* esperado;
    } casos[] = {
        {"HTTP/1.1: no line", nullptr, false, ""},
        {"HTTP/1.0: keep-alive", "keep-alive", false, "Connection: keep-alive\r\n"},
        {"several lines become one", "keep-alive", true, "Connection: keep-alive\r\n"},
        {"several lines, none kept", nullptr, true, ""},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        Res r(util_respuesta());
        // Added headers go to the front, so this lowercase line precedes both Date and the
        // record's own "Connection: close".
        if (c.otra_linea) util_agregar(r->cabecera, "connection", "upgrade");
        set_body(r.get(), "cuerpo");
        // The expected bytes start as the ordinary writer's output for the same record, Date
        // included, and only the Connection lines are edited below.
        std::string esperado = send(r.get()).first;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        testing::internal::CaptureStdout();
        // No reader thread is needed, as this short response fits in the pipe; the write end is
        // closed before read_all so that it sees the end.
        long escritos = util_enviar_respuesta_conexion(fds[1], r.get(), -1, 0, c.conexion);
        fflush(stdout);
        std::string traza = testing::internal::GetCapturedStdout();
        close(fds[1]);
        std::string wire = read_all(fds[0]);
        close(fds[0]);
        // In the place of the first Connection line, the one wanted.
        size_t primera = std::min(esperado.find("Connection: close"), esperado.find("connection: upgrade"));
        // An absent line gives npos, the largest size_t, so min picks the earliest line present:
        // offset 54 for the plain record, 17 (just after the status line) with the added one.
        // Nothing before that offset is erased, so it is still the right place to insert.
        for (const char* quitar : {"Connection: close\r\n", "connection: upgrade\r\n"}) {
            size_t en = esperado.find(quitar);
            if (en != std::string::npos) esperado.erase(en, strlen(quitar));
        }
        esperado.insert(primera, c.esperado);
        EXPECT_EQ(wire, esperado);
        EXPECT_EQ(escritos, static_cast<long>(wire.size()));
        // The trace shows the line written.
        EXPECT_EQ(traza.find("Connection: close"), std::string::npos);
        EXPECT_EQ(traza.find("[Connection: keep-alive\r\n]") != std::string::npos, c.conexion != nullptr);
        // The record is not changed.
        EXPECT_STREQ(util_buscar(r->cabecera, "Connection"), "close");
    }
}

// Composed into memory, an answer has the writer's bytes and trace, in
// each form of its Connection line; one that does not fit is not stored.
TEST(Respuesta, ComposedAnswerIsTheWritersInMemory) {
    struct Caso {
        const char* nombre;
        int cambiar;
        const char* conexion;
        // The view carries its length: "cuerpo", a zero and "con cero" make 15 bytes, where a
        // plain C string would end after 6.
        std::string_view cuerpo;  // empty: none
    } casos[] = {
        {"as the record has it", 0, nullptr, {"cuerpo\0con cero", 15}},
        {"HTTP/1.1 kept", 1, nullptr, "cuerpo"},
        {"HTTP/1.0 keep-alive", 1, "keep-alive", {}},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        Res r(util_respuesta());
        util_agregar(r->cabecera, "Set-Cookie", "secreto=1");
        if (!c.cuerpo.empty()) set_body(r.get(), std::string(c.cuerpo));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        testing::internal::CaptureStdout();
        if (c.cambiar) util_enviar_respuesta_conexion(fds[1], r.get(), -1, 0, c.conexion);
        else util_enviar_respuesta(fds[1], r.get());
        fflush(stdout);
        std::string traza_escrita = testing::internal::GetCapturedStdout();
        close(fds[1]);
        std::string escrito = read_all(fds[0]);
        close(fds[0]);

        // The buffer is exactly as long as the answer, so a perfect fit must be accepted. The '#'
        // filling shows any byte left unwritten.
        std::string destino(escrito.size(), '#');
        testing::internal::CaptureStdout();
        // The descriptor is already closed and nothing is to be sent on it; its number is passed
        // because the trace prints it as sd= and must match the writer's.
        long largo = util_componer_respuesta(fds[1], r.get(), c.cambiar, c.conexion, destino.data(),
                                             static_cast<long>(destino.size()));
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), traza_escrita);
        EXPECT_EQ(largo, static_cast<long>(escrito.size()));
        EXPECT_EQ(destino, escrito);

        // One byte too short: the full length is still returned, so a caller can tell by comparing
        // it with the buffer size, and not a single '#' may be overwritten.
        std::string corto(escrito.size() - 1, '#');
        testing::internal::CaptureStdout();
        largo = util_componer_respuesta(fds[1], r.get(), c.cambiar, c.conexion, corto.data(),
                                        static_cast<long>(corto.size()));
        fflush(stdout);
        std::string traza = testing::internal::GetCapturedStdout();
        EXPECT_EQ(largo, static_cast<long>(escrito.size()));
        EXPECT_EQ(corto, std::string(escrito.size() - 1, '#'));
        EXPECT_NE(traza.find("rc=-1 errno=" + std::to_string(ENOBUFS)), std::string::npos);
        EXPECT_STREQ(util_buscar(r->cabecera, "Connection"), "close");
    }
}

TEST(Respuesta, AddedHeadersGoFirstAndBodyWithZerosIsWhole) {
    Res r(util_respuesta());
    util_agregar(r->cabecera, "X-A", "1");
    util_agregar(r->cabecera, "X-A", "2");
    // The explicit 5 keeps the zero bytes; without it the string would be just "a".
    std::string body("a\0b\0c", 5);
    set_body(r.get(), body);
    r->estado = 404;
    strcpy(r->mensaje, "Archivo no encontrado");
    auto [wire, trace] = send(r.get());
    // The repeated name is kept twice, the latest addition first, and both come ahead of the
    // default headers.
    std::string head = "HTTP/1.1 404 Archivo no encontrado\r\nX-A: 2\r\nX-A: 1\r\nDate: ";
    EXPECT_EQ(wire.substr(0, head.size()), head);
    // The last 7 bytes are the blank line's CRLF and the 5 of the body.
    EXPECT_EQ(wire.substr(wire.size() - 7), "\r\n" + body);
    EXPECT_NE(trace.find("util_enviar_respuesta(): envio cuerpo\n"), std::string::npos);
}

TEST(Respuesta, EmptyMessageNoHeadersAndNullBody) {
    Res r(util_respuesta());
    // The space after the status code remains even with no message.
    r->mensaje[0] = '\0';
    util_borrar_clave(r->cabecera, "Date");
    util_borrar_clave(r->cabecera, "Connection");
    util_borrar_clave(r->cabecera, "Server");
    r->largo = 100;  // without a body nothing follows the blank line
    auto [wire, trace] = send(r.get());
    EXPECT_EQ(wire, "HTTP/1.1 200 \r\n\r\n");
    EXPECT_EQ(trace.find("envio cuerpo"), std::string::npos);

    util_borrar(r->cabecera);
    // Clears the pointer to the list just freed; a null list must then give the same bytes as an
    // emptied one.
    r->cabecera = nullptr;
    EXPECT_EQ(send(r.get()).first, "HTTP/1.1 200 \r\n\r\n");
}

TEST(Respuesta, LongHeaderLinesGoOutWhole) {
    // The total counts name and value, and ": " and CRLF add 4 more: 1020 makes a line of 1024
    // bytes, with 1019 and 1021 on either side.
    for (size_t total : {1019u, 1020u, 1021u, 5000u}) {
        SCOPED_TRACE(total);
        Res r(util_respuesta());
        std::string value(total - 1, 'v');
        util_agregar(r->cabecera, "K", value.c_str());
        std::string wire = send(r.get()).first;
        EXPECT_NE(wire.find("\r\nK: " + value + "\r\nDate: "), std::string::npos);
    }
}

TEST(Respuesta, WriterTraceMasksSecretHeaders) {
    Res r(util_respuesta());
    util_agregar(r->cabecera, "Set-Cookie", "sid=SECRETO1");
    util_agregar(r->cabecera, "authorization", "Basic SECRETO2");
    auto [wire, trace] = send(r.get());
    EXPECT_NE(wire.find("Set-Cookie: sid=SECRETO1\r\n"), std::string::npos);
    EXPECT_NE(wire.find("authorization: Basic SECRETO2\r\n"), std::string::npos);
    // Both values begin with this text, so one search covers the two headers, including the one
    // with a lowercase name.
    EXPECT_EQ(trace.find("SECRETO"), std::string::npos);
    EXPECT_NE(trace.find("util_enviar_respuesta(): [Set-Cookie: "), std::string::npos);
}

TEST(Respuesta, ClosedPeerRaisesNoSigpipe) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    Res r(util_respuesta());
    set_body(r.get(), std::string(100000, 'x'));
    testing::internal::CaptureStdout();
    util_enviar_respuesta(sv[0], r.get());  // SIGPIPE's default action would end the test process
    fflush(stdout);
    std::string trace = testing::internal::GetCapturedStdout();
    close(sv[0]);
    EXPECT_NE(trace.find("rc=-1 errno=" + std::to_string(EPIPE)), std::string::npos) << trace;
}

// A head that cannot be composed for want of memory: no exception out of
// the C interface and no half response on the wire.
TEST(Respuesta, WriterWithoutMemoryThrowsNothingAndSendsNothing) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Res r(util_respuesta());
    bool lanzo = false;
    testing::internal::CaptureStdout();
    try {
        // Lives only for the writer's call, so it is gone before the captured trace is read into a
        // string.
        SinMemoria sin;
        util_enviar_respuesta(sv[0], r.get());
    } catch (...) {
        lanzo = true;
    }
    std::string trace = testing::internal::GetCapturedStdout();
    // Closed before the read below, which otherwise would wait for an end of file; what it returns
    // is then all that was sent.
    close(sv[0]);
    EXPECT_FALSE(lanzo);
    EXPECT_EQ(read_all(sv[1]), "");
    EXPECT_NE(trace.find("util_enviar_respuesta(): sin memoria, respuesta no enviada\n"), std::string::npos)
        << trace;
    close(sv[1]);
}

TEST(Respuesta, ShortWritesOnANonBlockingSocketAreContinued) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // Only the writing end becomes non-blocking. The reading end must keep blocking, or read_all
    // would take a momentarily empty socket for the end.
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    Res r(util_respuesta());
    std::string body(3 << 20, '\0');
    // The pattern repeats every 256 bytes (0, 7, 14 and so on, modulo 256), so a block lost,
    // repeated or out of place shows up in the comparison or in the total size.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    set_body(r.get(), body);
    std::string wire;
    std::thread reader([&] {
        wire = read_all(sv[1]);
    });
    testing::internal::CaptureStdout();
    util_enviar_respuesta(sv[0], r.get());
    fflush(stdout);
    testing::internal::GetCapturedStdout();
    close(sv[0]);
    reader.join();
    close(sv[1]);
    // Stops here if too little arrived, since the subtraction below would wrap round.
    ASSERT_GE(wire.size(), body.size());
    // Compared as a bool so that a failure does not print megabytes of binary data.
    EXPECT_EQ(wire.substr(wire.size() - body.size()) == body, true);
    EXPECT_EQ(wire.find("\r\n\r\n") + 4 + body.size(), wire.size());
}

TEST(Respuesta, ReleaseKeepsStatusAndLengthRules) {
    Res r(util_respuesta());
    r->largo = 7;
    // Releasing empties the record but not its memory, so the same record can be filled and
    // released again, and releasing one already empty must do no harm.
    util_borrar_res(r.get());
    EXPECT_EQ(r->cabecera, nullptr);
    EXPECT_EQ(r->largo, 7);  // no body: largo untouched
    set_body(r.get(), "abc");
    util_borrar_res(r.get());
    EXPECT_EQ(r->cuerpo, nullptr);
    EXPECT_EQ(r->largo, 0);
    EXPECT_EQ(r->estado, 200);
    EXPECT_STREQ(r->mensaje, "OK");
    util_borrar_res(r.get());
    util_agregar(r->cabecera, "a", "b");  // a null list ignores additions
}

TEST(FechaHora, FormatIsUtcFixdate) {
    // A zone away from UTC makes a date written in local time fall hours outside the bounds below.
    // The setting stays for the rest of the process.
    setenv("TZ", "America/Santiago", 1);
    tzset();
    char buf[128];
    time_t before = time(nullptr);
    util_fecha_hora(buf, sizeof buf);
    ASSERT_EQ(strlen(buf), 29u);
    EXPECT_STREQ(buf + 25, " GMT");
    time_t parsed = parse_http_date(buf);
    EXPECT_LE(before, parsed);
    // Two seconds of slack allow for the clock moving on between the two readings.
    EXPECT_LE(parsed, before + 2);
}

TEST(FechaHora, FileModificationTime) {
    // An array rather than a pointer to a literal, because mkstemp writes the final name over the
    // X's.
    char path[] = "/tmp/zodere4-fecha-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The first entry is the access time and the second the modification time; they differ, so
    // using the wrong one would show.
    struct timespec times[2] = {{0, 0}, {1741194249, 0}};  // Wed, 05 Mar 2025 17:04:09 GMT
    ASSERT_EQ(utimensat(AT_FDCWD, path, times, 0), 0);
    char buf[128];
    util_archivo_fhmodif(buf, sizeof buf, path);
    EXPECT_STREQ(buf, "Wed, 05 Mar 2025 17:04:09 GMT");
    unlink(path);
    time_t before = time(nullptr);
    util_archivo_fhmodif(buf, sizeof buf, path);  // a missing file gives the current time
    time_t parsed = parse_http_date(buf);
    EXPECT_LE(before, parsed);
    EXPECT_LE(parsed, before + 2);
}

}  // namespace
