// CGI input (in child processes with their own environment and standard
// input), session strings and the millisecond clock.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "util.h"

namespace {

// The expected values in the table hold no 'Z', so a byte still equal to it was not written by the
// call.
constexpr char kRelleno = 'Z';
constexpr int kExtra = 8;  // guard bytes after the destination

using Entorno = std::vector<std::pair<const char*, const char*>>;

// The child sends these over one pipe in this order and without separators: rc and destino have
// known sizes, and resto is whatever follows until the pipe closes.
struct Salida {
    int rc = -1;
    std::string destino;  // largo + kExtra bytes as the call left them
    std::string resto;    // what stayed unread on standard input
};

// Reads exactly n bytes, looping because a pipe may deliver fewer per read. The timeout applies to
// each wait, not to the whole. On false (timeout, end of input or error) dest may be partly
// filled.
bool leer_todo(int fd, void* dest, size_t n, int espera_ms) {
    auto* p = static_cast<char*>(dest);
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, espera_ms) != 1) return false;
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

struct Opciones {
    bool cerrar_antes = true;  // close the input before waiting for the answer
    bool sin_entrada = false;  // the child's descriptor 0 is closed
    int pausa_ms = 0;          // between pieces of the body
};

// Runs cgi_obtenercgi(destino, largo) in a child with exactly the CGI
// variables of `entorno` and `piezas` written to its standard input.
Salida correr(const Entorno& entorno, const std::vector<std::string>& piezas, int largo,
              Opciones op = {}) {
    // The parent keeps no read end of `entrada`, so writing after the child has gone would raise
    // SIGPIPE and end the whole test program; ignored, the write merely fails.
    signal(SIGPIPE, SIG_IGN);
    int entrada[2], respuesta[2];
    EXPECT_EQ(pipe(entrada), 0);
    EXPECT_EQ(pipe(respuesta), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // Removed first so that values inherited from the shell that runs the tests cannot reach a
        // case that leaves them out.
        for (const char* v : {"REQUEST_METHOD", "QUERY_STRING", "CONTENT_LENGTH"}) unsetenv(v);
        for (auto [k, v] : entorno) setenv(k, v, 1);
        if (op.sin_entrada) {
            close(0);
        } else {
            dup2(entrada[0], 0);
        }
        close(entrada[0]);
        // Without this the child would itself hold a write end of its input, and reading to the
        // end would block for good.
        close(entrada[1]);
        close(respuesta[0]);
        // The call is told only `largo`; the kExtra bytes behind it show an overrun.
        std::vector<char> d(largo + kExtra, kRelleno);
        int rc = cgi_obtenercgi(d.data(), largo);
        (void)!write(respuesta[1], &rc, sizeof rc);
        (void)!write(respuesta[1], d.data(), d.size());
        // Forwards what the call left unread. The loop ends at end of input, which comes only when
        // the parent closes entrada[1].
        char b[512];
        ssize_t r;
        while (!op.sin_entrada && (r = read(0, b, sizeof b)) > 0) (void)!write(respuesta[1], b, r);
        // _exit skips the exit handlers and stdio buffers copied from the test program, which
        // would otherwise run or print twice.
        _exit(0);
    }
    close(entrada[0]);
    close(respuesta[1]);
    for (size_t i = 0; i < piezas.size(); ++i) {
        // The pause lets the child drain one piece before the next arrives; three pieces with 100
        // ms take 200 ms.
        if (i > 0 && op.pausa_ms > 0) usleep(op.pausa_ms * 1000);
        (void)!write(entrada[1], piezas[i].data(), piezas[i].size());
    }
    if (op.cerrar_antes) close(entrada[1]);

    Salida s;
    s.destino.assign(largo + kExtra, '\0');
    // Read in the order the child wrote. A call still waiting for input shows up here as a timeout
    // instead of hanging the tests.
    bool llego = leer_todo(respuesta[0], &s.rc, sizeof s.rc, 10000) &&
                 leer_todo(respuesta[0], s.destino.data(), s.destino.size(), 10000);
    EXPECT_TRUE(llego) << "the child did not answer: still waiting for input?";
    if (!op.cerrar_antes) close(entrada[1]);
    // Runs until the child exits and so closes its end. It is skipped without an answer, since a
    // blocked child would keep the pipe open.
    char b[512];
    ssize_t r;
    while (llego && (r = read(respuesta[0], b, sizeof b)) > 0) s.resto.append(b, r);
    close(respuesta[0]);
    // A child stuck in a read would otherwise make waitpid wait forever.
    if (!llego) kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return s;
}

// Checks the value and that nothing after its zero byte changed; a missing
// `valor` means the destination is untouched.
void comprobar_destino(const Salida& s, const std::optional<std::string>& valor) {
    // Bytes the call was allowed to change: for "a=1" that is 3 plus the zero byte, so with largo
    // 100 the other 104 of 108 must still be kRelleno.
    size_t escritos = 0;
    if (valor) {
        ASSERT_GE(s.destino.size(), valor->size() + 1);
        EXPECT_EQ(s.destino.substr(0, valor->size()), *valor);
        EXPECT_EQ(s.destino[valor->size()], '\0');
        escritos = valor->size() + 1;
    }
    EXPECT_EQ(s.destino.substr(escritos), std::string(s.destino.size() - escritos, kRelleno));
}

struct Caso {
    const char* nombre;
    Entorno entorno;
    std::string cuerpo;
    int largo;
    int rc;
    std::optional<std::string> valor;
    std::string resto;
};

TEST(CgiObtenercgi, TablaDeCasos) {
    // With largo 100 the call keeps 99 bytes, all 'a', and leaves 51 'a' and 150 'b' unread.
    const std::string largo300 = std::string(150, 'a') + std::string(150, 'b');
    // The rows fix the limits. A body is cut to largo - 1 bytes or to CONTENT_LENGTH, whichever is
    // less: 50 with largo 5 reads 4 and leaves "efgh". A query string is not cut: "a=1" fits in 4
    // bytes, but with 3 the call returns 0 and leaves the destination alone. A CONTENT_LENGTH that
    // is not a plain number in range counts as absent, so the body is read to its end.
    const std::vector<Caso> casos = {
        {"sin metodo", {{"QUERY_STRING", "a=1"}}, "a=1", 100, 0, std::nullopt, "a=1"},
        {"POST", {{"REQUEST_METHOD", "POST"}}, "a=1&b=2", 100, 1, "a=1&b=2", ""},
        {"POST sin cuerpo", {{"REQUEST_METHOD", "POST"}}, "", 100, 1, "", ""},
        {"POST cortado en largo - 1", {{"REQUEST_METHOD", "POST"}}, largo300, 100, 1, largo300.substr(0, 99),
         largo300.substr(99)},
        {"POST con largo 1", {{"REQUEST_METHOD", "POST"}}, "a=1", 1, 1, "", "a=1"},
        {"HEAD lee la entrada", {{"REQUEST_METHOD", "HEAD"}}, "x", 100, 1, "x", ""},
        {"PUT lee la entrada", {{"REQUEST_METHOD", "PUT"}}, "x", 100, 1, "x", ""},
        {"metodo vacio lee la entrada", {{"REQUEST_METHOD", ""}, {"QUERY_STRING", "q"}}, "x", 100, 1, "x", ""},
        {"CONTENT_LENGTH corta la lectura",
         {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "3"}}, "a=1&b=2", 100, 1, "a=1", "&b=2"},
        {"CONTENT_LENGTH 0", {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "0"}}, "a=1", 100, 1, "", "a=1"},
        {"CONTENT_LENGTH mayor que el destino",
         {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "50"}}, "abcdefgh", 5, 1, "abcd", "efgh"},
        {"CONTENT_LENGTH con signo se ignora",
         {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "-1"}}, "abc", 100, 1, "abc", ""},
        {"CONTENT_LENGTH no numerico se ignora",
         {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "2x"}}, "abc", 100, 1, "abc", ""},
        {"CONTENT_LENGTH desbordado se ignora",
         {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "99999999999999999999999"}}, "abc", 100, 1, "abc",
         ""},
        {"GET", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "a=1"}}, "body", 4, 1, "a=1", "body"},
        {"get en minusculas", {{"REQUEST_METHOD", "get"}, {"QUERY_STRING", "a=1"}}, "", 100, 1, "a=1", ""},
        {"GET que no cabe", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "a=1"}}, "", 3, 0, std::nullopt, ""},
        {"GET con consulta vacia", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", ""}}, "", 100, 1, "", ""},
        {"GET sin QUERY_STRING", {{"REQUEST_METHOD", "GET"}}, "a=1", 100, 0, std::nullopt, "a=1"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        Salida s = correr(c.entorno, {c.cuerpo}, c.largo);
        EXPECT_EQ(s.rc, c.rc);
        comprobar_destino(s, c.valor);
        EXPECT_EQ(s.resto, c.resto);
    }
}

// A body that reaches the pipe in several pieces is read whole, not cut at
// the first piece.
TEST(CgiObtenercgi, CuerpoEnVariasPiezas) {
    Opciones lento;
    lento.pausa_ms = 100;
    Salida s = correr({{"REQUEST_METHOD", "POST"}}, {"a=1&", "b=2&", "c=3"}, 100, lento);
    EXPECT_EQ(s.rc, 1);
    comprobar_destino(s, "a=1&b=2&c=3");

    // With a length given the read ends there, even while the writer keeps
    // the pipe open.
    lento.cerrar_antes = false;
    // 11 is 4 + 4 + 3, the sum of the pieces. A call that waited for end of input would stay
    // silent here until correr times out.
    s = correr({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "11"}}, {"a=1&", "b=2&", "c=3"}, 100, lento);
    EXPECT_EQ(s.rc, 1);
    comprobar_destino(s, "a=1&b=2&c=3");
    EXPECT_EQ(s.resto, "");
}

// Reading a closed descriptor fails. The result is still 1, but unlike an empty body, which stores
// a zero byte, the destination keeps its old contents.
TEST(CgiObtenercgi, ErrorDeLecturaDejaElDestino) {
    Opciones cerrada;
    cerrada.sin_entrada = true;
    Salida s = correr({{"REQUEST_METHOD", "POST"}}, {}, 100, cerrada);
    EXPECT_EQ(s.rc, 1);
    comprobar_destino(s, std::nullopt);
}

TEST(CgiSesion, AlfabetoLargoYUniformidad) {
    // 95 is the number of codes from 32 to 126, so a uniform choice gives about 2000 of each.
    constexpr int kN = 95 * 2000;
    std::vector<char> buf(kN + 1 + kExtra, kRelleno);
    cgi_sesion(buf.data(), kN);
    EXPECT_EQ(buf[kN], '\0');
    EXPECT_EQ(std::string(buf.data() + kN + 1, kExtra), std::string(kExtra, kRelleno));
    std::map<int, int> cuenta;
    for (int i = 0; i < kN; ++i) {
        int c = static_cast<unsigned char>(buf[i]);
        ASSERT_GE(c, 32) << "at " << i;
        ASSERT_LE(c, 126) << "at " << i;
        ++cuenta[c];
    }
    // Every character near 2000 times; a modulo bias would put a third of
    // them near 3000.
    ASSERT_EQ(cuenta.size(), 95u);
    for (auto [c, n] : cuenta) {
        // The standard deviation of a count is about 45, so a margin of 500 does not fail by
        // chance.
        EXPECT_GT(n, 1500) << "char " << c;
        EXPECT_LT(n, 2500) << "char " << c;
    }

    // A length of zero or less still stores the closing zero byte and nothing more.
    char corto[4] = {kRelleno, kRelleno, kRelleno, kRelleno};
    cgi_sesion(corto, 0);
    EXPECT_EQ(corto[0], '\0');
    EXPECT_EQ(corto[1], kRelleno);
    corto[0] = kRelleno;
    cgi_sesion(corto, -3);
    EXPECT_EQ(corto[0], '\0');
}

// After the same seed the first rand() must repeat, which fails if cgi_sesion draws from that
// generator or reseeds it.
TEST(CgiSesion, NoTocaElGeneradorDeRand) {
    srand(12345);
    int a = rand();
    srand(12345);
    char s[33];
    cgi_sesion(s, 32);
    EXPECT_EQ(rand(), a);
}

// Processes started in the same second must not share a token.
TEST(CgiSesion, DistintaEnProcesosDelMismoSegundo) {
    constexpr int kHijos = 4;
    constexpr int kLargo = 24;
    int tubo[2];
    ASSERT_EQ(pipe(tubo), 0);
    std::vector<pid_t> hijos;
    for (int i = 0; i < kHijos; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            char s[kLargo + 1];
            // The children write to one shared pipe. Writes this short are atomic, so the 24-byte
            // tokens cannot mix, whatever order they arrive in.
            cgi_sesion(s, kLargo);
            (void)!write(tubo[1], s, kLargo);
            _exit(0);
        }
        hijos.push_back(pid);
    }
    close(tubo[1]);
    std::set<std::string> vistas;
    for (int i = 0; i < kHijos; ++i) {
        char s[kLargo];
        ASSERT_TRUE(leer_todo(tubo[0], s, kLargo, 10000));
        vistas.insert(std::string(s, kLargo));
    }
    close(tubo[0]);
    for (pid_t p : hijos) waitpid(p, nullptr, 0);
    EXPECT_EQ(vistas.size(), static_cast<size_t>(kHijos));
}

// The division truncates, as the function under test must: a rounded reading could come out later
// than the value it is compared with.
long long reloj_del_sistema_ms() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

TEST(CgiFechaEnMillis, SigueAlRelojDelSistema) {
    long long antes = reloj_del_sistema_ms();
    long long ahora = cgi_fecha_en_millis();
    long long despues = reloj_del_sistema_ms();
    EXPECT_LE(antes, ahora);
    EXPECT_LE(ahora, despues);
}

// With the clock pinned by the fixture's own gettimeofday: the
// sub-millisecond part is dropped, never rounded.
TEST(CgiFechaEnMillis, TruncaLosMicrosegundos) {
    // 999999 microseconds must give 999, not the next second. For a negative time, -1 s plus
    // 500000 us is -1000 + 500 = -500.
    struct {
        const char* seg;
        const char* usec;
        const char* esperado;
    } casos[] = {
        {"1700000000", "0", "1700000000000"},
        {"1700000000", "999999", "1700000000999"},
        {"1700000000", "1500", "1700000000001"},
        {"-1", "500000", "-500"},
    };
    for (auto& c : casos) {
        SCOPED_TRACE(c.usec);
        // Assignments placed before the command set the variables for the fixture alone, not for
        // the test program.
        std::string orden = std::string("RELOJ_SEG=") + c.seg + " RELOJ_USEC=" + c.usec + " " +
                            ZODERE4_FIXTURES_DIR "/reloj_fijo";
        FILE* p = popen(orden.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char linea[64] = "";
        ASSERT_NE(fgets(linea, sizeof linea, p), nullptr);
        EXPECT_EQ(pclose(p), 0);
        EXPECT_EQ(std::string(linea), std::string(c.esperado) + "\n");
    }
}

}  // namespace
