#include "util/traza.h"

#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <strings.h>

namespace zodere4 {

bool g_traza_activa = true;

bool es_cabecera_secreta(std::string_view nombre) {
    // Asked for every header of every answer: the length and the first
    // letter settle most names without a comparison.
    auto es = [nombre](std::string_view s) {
        return (nombre[0] | 0x20) == (s[0] | 0x20) && strncasecmp(nombre.data(), s.data(), s.size()) == 0;
    };
    switch (nombre.size()) {
        case 6: return es("Cookie");
        case 10: return es("Set-Cookie");
        case 13: return es("Authorization");
        case 19: return es("Proxy-Authorization");
        default: return false;
    }
}

void Linea::volcar() {
    if (largo_ > 0) std::fwrite(buf_, 1, largo_, stdout);
    largo_ = 0;
}

void Linea::poner_largo(const char* datos, std::size_t largo) {
    volcar();
    if (largo > sizeof buf_) {
        std::fwrite(datos, 1, largo, stdout);
        return;
    }
    std::memcpy(buf_, datos, largo);
    largo_ = largo;
}

namespace {

// True when none of the 8 bytes at `p` is a control byte (below 0x20, or
// 0x7f): most text is skipped a word at a time.  The subtraction borrows
// only from a byte below the bound, so a clean word gives exactly zero.
bool ocho_sin_control(const char* p) {
    constexpr std::uint64_t kUnos = 0x0101010101010101ULL, kAltos = 0x8080808080808080ULL;
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    std::uint64_t bajos = (x - kUnos * 0x20) & ~x & kAltos;
    std::uint64_t y = x ^ (kUnos * 0x7f);
    std::uint64_t del = (y - kUnos) & ~y & kAltos;
    return (bajos | del) == 0;
}

}  // namespace

// Which bytes stay as they are: [0] in values, [1] in whole outputs, where
// CR and LF stay too.
struct TablaCrudos {
    bool crudo[2][256];
    constexpr TablaCrudos() : crudo{} {
        for (int c = 0; c < 256; ++c) {
            crudo[0][c] = (c >= 0x20 && c != 0x7f) || c == '\t';
            crudo[1][c] = crudo[0][c] || c == '\r' || c == '\n';
        }
    }
};
constexpr TablaCrudos kCrudos;

namespace {

// True when no byte of `t` is a control byte: the common value, written in
// one piece.  The last word overlaps the one before it rather than being
// read byte by byte.
bool sin_control(std::string_view t) {
    const char* p = t.data();
    std::size_t n = t.size();
    if (n < 8) {
        for (std::size_t i = 0; i < n; ++i)
            if (!kCrudos.crudo[0][static_cast<unsigned char>(p[i])]) return false;
        return true;
    }
    for (std::size_t i = 0; i + 8 < n; i += 8)
        if (!ocho_sin_control(p + i)) return false;
    return ocho_sin_control(p + n - 8);
}

}  // namespace

Linea& Linea::escapado(std::string_view t, bool lineas) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (!g_traza_activa) return *this;
    if (sin_control(t)) {
        poner(t.data(), t.size());
        return *this;
    }
    const bool* tabla = kCrudos.crudo[lineas ? 1 : 0];
    auto crudo = [tabla](unsigned char c) { return tabla[c]; };
    std::size_t i = 0;
    while (i < t.size()) {
        std::size_t j = i;
        for (;;) {
            while (j + 8 <= t.size() && ocho_sin_control(t.data() + j)) j += 8;
            if (j == t.size() || !crudo(static_cast<unsigned char>(t[j]))) break;
            ++j;
        }
        poner(t.data() + i, j - i);
        if (j == t.size()) break;
        auto c = static_cast<unsigned char>(t[j]);
        const char escape[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
        poner(escape, sizeof escape);
        i = j + 1;
    }
    return *this;
}

Linea& Linea::numero(long n) {
    if (!g_traza_activa) return *this;
    char texto[24];
    char* fin = texto + sizeof texto;
    char* p = fin;
    // Counted in the negative range, where every long fits.
    bool negativo = n < 0;
    long resto = negativo ? n : -n;
    do {
        *--p = static_cast<char>('0' - resto % 10);
        resto /= 10;
    } while (resto != 0);
    if (negativo) *--p = '-';
    poner(p, static_cast<std::size_t>(fin - p));
    return *this;
}

Linea& Linea::puntero(const void* p) {
    if (!g_traza_activa) return *this;
    if (p == nullptr) return texto("(nil)");
    static constexpr char kHex[] = "0123456789abcdef";
    char texto[2 + 2 * sizeof(uintptr_t)];
    char* fin = texto + sizeof texto;
    char* q = fin;
    for (auto v = reinterpret_cast<uintptr_t>(p); v != 0; v >>= 4) *--q = kHex[v & 15];
    *--q = 'x';
    *--q = '0';
    poner(q, static_cast<std::size_t>(fin - q));
    return *this;
}

void escribir_escapado(std::string_view texto, bool lineas) { Linea().escapado(texto, lineas); }

Linea& Linea::formato(const char* formato, std::initializer_list<const char*> textos) {
    if (!g_traza_activa) return *this;
    const char* const* siguiente = textos.begin();
    for (const char* p = formato;;) {
        const char* marca = siguiente == textos.end() ? nullptr : std::strchr(p, '%');
        while (marca != nullptr && marca[1] != 's') marca = std::strchr(marca + 1, '%');
        if (marca == nullptr) return texto(p);
        texto({p, static_cast<std::size_t>(marca - p)});
        const char* t = *siguiente++;
        escapado(t != nullptr ? t : "(null)");
        p = marca + 2;
    }
}

void trazar(const char* formato, std::initializer_list<const char*> textos) { Linea().formato(formato, textos); }

}  // namespace zodere4

namespace zodere4 {

void trazar_f(const char* formato, ...) {
    if (!g_traza_activa) return;
    va_list args;
    va_start(args, formato);
    std::vprintf(formato, args);
    va_end(args);
}

}  // namespace zodere4

extern "C" ZODERE4_API void util_traza(int activa) { zodere4::g_traza_activa = activa != 0; }
