#include "util/traza.h"

#include <array>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <strings.h>

namespace zodere4 {

bool es_cabecera_secreta(std::string_view nombre) {
    static constexpr std::array<std::string_view, 4> kSecretas = {
        "Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"};
    for (std::string_view s : kSecretas) {
        if (nombre.size() == s.size() && strncasecmp(nombre.data(), s.data(), s.size()) == 0) return true;
    }
    return false;
}

void escribir_escapado(std::string_view texto, bool lineas) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto crudo = [lineas](unsigned char c) {
        return (c >= 0x20 && c != 0x7f) || c == '\t' || (lineas && (c == '\r' || c == '\n'));
    };
    size_t i = 0;
    while (i < texto.size()) {
        size_t j = i;
        while (j < texto.size() && crudo(static_cast<unsigned char>(texto[j]))) ++j;
        if (j > i) std::fwrite(texto.data() + i, 1, j - i, stdout);
        if (j == texto.size()) break;
        auto c = static_cast<unsigned char>(texto[j]);
        const char escape[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
        std::fwrite(escape, 1, sizeof escape, stdout);
        i = j + 1;
    }
}

void escribir(std::string_view texto) { std::fwrite(texto.data(), 1, texto.size(), stdout); }

void escribir_numero(long n) {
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
    std::fwrite(p, 1, static_cast<size_t>(fin - p), stdout);
}

void escribir_puntero(const void* p) {
    if (p == nullptr) {
        std::fputs("(nil)", stdout);
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    char texto[2 + 2 * sizeof(uintptr_t)];
    char* fin = texto + sizeof texto;
    char* q = fin;
    for (auto v = reinterpret_cast<uintptr_t>(p); v != 0; v >>= 4) *--q = kHex[v & 15];
    *--q = 'x';
    *--q = '0';
    std::fwrite(q, 1, static_cast<size_t>(fin - q), stdout);
}

void trazar(const char* formato, std::initializer_list<const char*> textos) {
    const char* const* siguiente = textos.begin();
    for (const char* p = formato;;) {
        const char* marca = std::strstr(p, "%s");
        if (marca == nullptr || siguiente == textos.end()) {
            std::fputs(p, stdout);
            return;
        }
        std::fwrite(p, 1, static_cast<size_t>(marca - p), stdout);
        const char* t = *siguiente++;
        escribir_escapado(t != nullptr ? t : "(null)");
        p = marca + 2;
    }
}

}  // namespace zodere4
