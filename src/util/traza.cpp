#include "util/traza.h"

#include <array>
#include <cstdio>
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
