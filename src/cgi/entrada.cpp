// The program side of CGI input, random session strings and the millisecond
// wall clock.  Uses the C library only.
#include "util.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// The byte count a CONTENT_LENGTH of plain decimal digits announces, or -1
// when it is unset, empty, signed, has other characters or overflows.
long long largo_anunciado() {
    const char* texto = std::getenv("CONTENT_LENGTH");
    if (texto == nullptr || *texto == '\0') return -1;
    for (const char* c = texto; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return -1;
    }
    errno = 0;
    long long v = std::strtoll(texto, nullptr, 10);
    if (errno == ERANGE) return -1;
    return v;
}

// Reads standard input until `limite` bytes, the end of input or an error.
// The count read, or -1 when the very first read failed.
long leer_entrada(char* destino, long limite) {
    long n = 0;
    while (n < limite) {
        ssize_t r = read(STDIN_FILENO, destino + n, static_cast<size_t>(limite - n));
        if (r > 0) {
            n += r;
        } else if (r == 0) {
            break;
        } else if (errno != EINTR) {
            return n > 0 ? n : -1;
        }
    }
    return n;
}

int leer_post(char* destino, int largo) {
    long limite = largo - 1;
    long long anunciado = largo_anunciado();
    if (anunciado >= 0 && anunciado < limite) limite = static_cast<long>(anunciado);
    long n = leer_entrada(destino, limite);
    // A failed first read leaves the destination as it was, yet input was
    // expected: the answer stays 1.
    if (n >= 0) destino[n] = '\0';
    return 1;
}

int leer_get(char* destino, int largo) {
    const char* qs = std::getenv("QUERY_STRING");
    if (qs == nullptr) return 0;
    size_t n = std::strlen(qs);
    if (n >= static_cast<size_t>(largo)) return 0;
    std::memcpy(destino, qs, n + 1);
    return 1;
}

// Fills `dest` with `n` bytes from the kernel's random source.
bool bytes_al_azar(unsigned char* dest, size_t n) {
    size_t hechos = 0;
    while (hechos < n) {
        ssize_t r = getrandom(dest + hechos, n - hechos, 0);
        if (r > 0) {
            hechos += static_cast<size_t>(r);
        } else if (r < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

constexpr int kPrimero = 32;    // ' '
constexpr int kAlfabeto = 95;   // ' ' to '~'
// Bytes at or above the largest multiple of the alphabet size are redrawn, so
// every character is equally likely.
constexpr int kAceptado = 256 - 256 % kAlfabeto;

}  // namespace

// 1 with the input in `destino` (at most largo - 1 bytes and a zero byte):
// QUERY_STRING for a GET (any case), else standard input read until the
// buffer is full, the input ends or a valid CONTENT_LENGTH is reached.  0
// when REQUEST_METHOD is unset, a GET has no QUERY_STRING or it does not fit,
// or the arguments are unusable; `destino` is then untouched.  A read error
// keeps the bytes read before it; one before any byte leaves `destino` as it
// was and still answers 1.
extern "C" ZODERE4_API int cgi_obtenercgi(char* destino, int largo) {
    if (destino == nullptr || largo < 1) return 0;
    const char* metodo = std::getenv("REQUEST_METHOD");
    if (metodo == nullptr) return 0;
    if (strcasecmp(metodo, "GET") == 0) return leer_get(destino, largo);
    return leer_post(destino, largo);
}

// Writes `largo` characters from ' ' to '~', uniformly drawn from the
// kernel's random source, and a zero byte; `dest` holds largo + 1 bytes.
// largo <= 0 writes only the zero byte.  If the random source cannot be read
// only the zero byte is written, so no guessable string is ever handed out.
// The C library's rand state is not touched.
extern "C" ZODERE4_API void cgi_sesion(char* dest, int largo) {
    if (dest == nullptr) return;
    int n = 0;
    unsigned char lote[64];
    while (n < largo) {
        if (!bytes_al_azar(lote, sizeof lote)) {
            dest[0] = '\0';
            return;
        }
        for (unsigned char b : lote) {
            if (n == largo) break;
            if (b >= kAceptado) continue;
            dest[n++] = static_cast<char>(kPrimero + b % kAlfabeto);
        }
    }
    explicit_bzero(lote, sizeof lote);
    dest[n] = '\0';
}

// Milliseconds since 1970-01-01 00:00:00 UTC, the sub-millisecond part
// dropped.  Cannot fail.
extern "C" ZODERE4_API long long cgi_fecha_en_millis(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}
