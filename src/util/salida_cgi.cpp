// CGI output: capture from a pipe and parsing into a response.
#include "util/salida_cgi_impl.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "util/traza.h"

namespace zodere4 {

namespace {

const char* texto(const char* s) { return s != nullptr ? s : "(null)"; }

// A name or a value keeps at most this many characters.
constexpr std::size_t kMaxCampo = 1023;

// The largest capture whose size still fits the int of util_leer_salida.
constexpr std::size_t kMaxTamanioInt = (static_cast<std::size_t>(INT_MAX) / kBloque) * kBloque;

std::size_t redondear_a_bloque(std::size_t n) { return (n + kBloque - 1) / kBloque * kBloque; }

}  // namespace

Captura::~Captura() { std::free(datos_); }

bool Captura::iniciar() {
    datos_ = static_cast<char*>(std::calloc(1, kBloque));
    if (datos_ == nullptr) return false;
    tamanio_ = kBloque;
    usado_ = 0;
    return true;
}

bool Captura::asegurar_espacio(std::size_t tope) {
    if (datos_ == nullptr) return false;
    if (espacio() > 0) return true;
    if (usado_ >= tope) return false;
    // Doubling keeps the total copying linear in the output size.
    std::size_t nuevo = std::min(tamanio_ * 2, redondear_a_bloque(tope + 1));
    if (nuevo <= tamanio_) return false;
    // The new room is not zeroed here: only the byte after the data must be
    // zero while reading, and soltar() clears the rest for its taker.
    char* p = static_cast<char*>(std::realloc(datos_, nuevo));
    if (p == nullptr) return false;
    datos_ = p;
    tamanio_ = nuevo;
    return true;
}

bool Captura::agregar(const char* p, std::size_t n) {
    while (n > 0) {
        if (!asegurar_espacio(SIZE_MAX / 4)) return false;
        std::size_t k = std::min(n, espacio());
        std::memcpy(libre(), p, k);
        avanzar(k);
        p += k;
        n -= k;
    }
    return true;
}

char* Captura::soltar() {
    if (datos_ != nullptr) std::memset(datos_ + usado_, 0, tamanio_ - usado_);
    char* p = datos_;
    datos_ = nullptr;
    usado_ = tamanio_ = 0;
    return p;
}

CabeceraCgi analizar_cabecera_cgi(const char* datos, std::size_t n) {
    auto en = [&](std::size_t i) -> char { return i < n ? datos[i] : '\0'; };
    CabeceraCgi cab;
    std::size_t i = 0;
    for (;;) {
        // An over-long name or value is cut; its rest is passed over rather
        // than read as the start of a further field.
        std::size_t ini = i;
        while (en(i) != ':' && en(i) != '\0') ++i;
        std::string_view clave(datos + std::min(ini, n), std::min(i - ini, kMaxCampo));
        ++i;  // the ':'
        while (en(i) == ' ') ++i;
        ini = i;
        while (en(i) != '\r' && en(i) != '\n' && en(i) != '\0') ++i;
        std::string_view valor(datos + std::min(ini, n), std::min(i - ini, kMaxCampo));
        cab.lineas.push_back({clave, valor});
        i += 2;
        char c = en(i);
        if (c == '\r' || c == '\n' || c == '\0') break;
    }
    cab.inicio_cuerpo = i + 2;
    return cab;
}

namespace {

// Prints the output as the trace shows it: the text up to its first zero
// byte, with the values of secret header lines masked.  Written in pieces,
// so a large output is not copied once more for the trace.
void trazar_texto(const char* datos, std::size_t n, const CabeceraCgi& cab) {
    std::size_t largo_texto = datos != nullptr ? strnlen(datos, n) : 0;
    std::size_t pos = 0;
    for (const LineaCgi& l : cab.lineas) {
        if (!es_cabecera_secreta(l.clave)) continue;
        std::size_t off = static_cast<std::size_t>(l.valor.data() - datos);
        if (off < pos || off + l.valor.size() > largo_texto) continue;
        escribir_escapado({datos + pos, off - pos}, true);
        std::fputs(kMascara, stdout);
        // The mask also hides the part of an over-long value that was cut.
        pos = off + l.valor.size();
        while (pos < largo_texto && datos[pos] != '\r' && datos[pos] != '\n') ++pos;
    }
    escribir_escapado({datos + pos, largo_texto - pos}, true);
}

// Adds the header lines, the body [cuerpo, cuerpo + largo) and its
// Content-Length to `res`, writing the trace of the parse.
void aplicar_salida(respuesta* res, const char* datos, std::size_t n, const CabeceraCgi& cab,
                    const char* cuerpo, std::size_t largo, const char* metodo) {
    std::printf("util_procesar_cabecera(): CGI,%s cgi buffer[", texto(metodo));
    trazar_texto(datos, n, cab);
    std::printf("]\n");
    for (const LineaCgi& l : cab.lineas) {
        std::string clave(l.clave), valor(l.valor);
        util_agregar(res->cabecera, clave.c_str(), valor.c_str());
        trazar("util_procesar_cabecera(): CGI,%s cabecera [%s]=[%s]\n",
               {texto(metodo), clave.c_str(), valor_para_traza(clave.c_str(), valor.c_str())});
    }
    // One spare zero byte, so the body also reads as text.
    char* nuevo = static_cast<char*>(std::calloc(largo + 1, 1));
    if (nuevo == nullptr) largo = 0;
    else if (largo > 0) std::memcpy(nuevo, cuerpo, largo);
    std::free(res->cuerpo);
    res->cuerpo = nuevo;
    res->largo = static_cast<long>(largo);

    char content99[50];
    std::snprintf(content99, sizeof content99, "%ld", res->largo);
    util_agregar(res->cabecera, "Content-Length", content99);

    std::printf("util_procesar_cabecera(): CGI,%s largo=[%ld] cuerpo[", texto(metodo), res->largo);
    if (largo > 0) escribir_escapado({nuevo, largo}, true);
    std::printf("]\n");
    std::printf("util_procesar_cabecera(): fin!\n");
}

// Parses [datos, datos + n) into `res`.  The body runs to the end of the
// data, or to its first zero byte when `hasta_cero` (a caller that hands
// over only a zero-padded buffer cannot tell data zeros from padding).
void analizar_salida(respuesta* res, const char* datos, std::size_t n, const char* metodo, bool hasta_cero) {
    static const char kVacio[1] = {'\0'};
    if (datos == nullptr || n == 0) {
        datos = kVacio;
        n = 0;
    }
    CabeceraCgi cab = analizar_cabecera_cgi(datos, n);
    std::size_t ini = std::min(cab.inicio_cuerpo, n);
    std::size_t largo = hasta_cero ? strnlen(datos + ini, n - ini) : n - ini;
    aplicar_salida(res, datos, n, cab, datos + ini, largo, metodo);
}

}  // namespace

void procesar_salida_cgi(respuesta* res, const char* datos, std::size_t n, const char* metodo) {
    if (res != nullptr) analizar_salida(res, datos, n, metodo, false);
}

}  // namespace zodere4

using namespace zodere4;

extern "C" {

char* util_leer_salida(int fd, int* tamanio) {
    int descarte = 0;
    if (tamanio == nullptr) tamanio = &descarte;
    Captura c;
    if (!c.iniciar()) {
        *tamanio = 0;
        std::printf("util_leer_salida(): Error en asignacion de bloque de memoria!\n");
        return nullptr;
    }
    for (;;) {
        if (!c.asegurar_espacio(kMaxTamanioInt - 1)) {
            std::printf("util_leer_salida(): Error en asignacion de bloque de memoria!\n");
            break;
        }
        errno = 0;
        ssize_t lei = read(fd, c.libre(), c.espacio());
        if (lei > 0) {
            c.avanzar(static_cast<std::size_t>(lei));
            continue;
        }
        if (lei == 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A non-blocking descriptor: wait for data instead of spinning.
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
        }
        int e = errno;
        std::printf("util_leer_salida(): Error [%d,%s] leyendo de file descriptor [%d]\n", e, std::strerror(e), fd);
        break;
    }
    *tamanio = static_cast<int>(c.tamanio());
    return c.soltar();
}

void util_procesar_cabecera(respuesta* res, char* buffer, int tamanio, const char* metodo) try {
    if (res == nullptr) return;
    std::size_t n = tamanio > 0 ? static_cast<std::size_t>(tamanio) : 0;
    analizar_salida(res, buffer, n, metodo, true);
} catch (...) {
    // Out of memory while parsing: the response keeps what it had.
}

}  // extern "C"
