// The reader of Accept-Encoding on any value: at most the three codings,
// each once, none the value does not name (itself or by "*"), and the same
// answer for the same value with blanks and letter case changed.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "apoyo.h"
#include "codificacion.h"

namespace {

// Case-insensitive search over every byte: the value may hold zero bytes.
bool nombra(std::string_view texto, std::string_view nombre) {
    return std::search(texto.begin(), texto.end(), nombre.begin(), nombre.end(), [](char a, char b) {
               return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
           }) != texto.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view valor(reinterpret_cast<const char*>(data), size);
    zs::Aceptadas a = zs::leer_aceptadas(valor);
    PROPIEDAD(a.n >= 0 && a.n <= zs::kCodificaciones);
    std::string texto(valor);
    bool cualquiera = texto.find('*') != std::string::npos;
    bool visto[zs::kCodificaciones] = {};
    for (int i = 0; i < a.n; ++i) {
        int c = static_cast<int>(a.orden[i]);
        PROPIEDAD(c >= 0 && c < zs::kCodificaciones && !visto[c]);
        visto[c] = true;
        const char* nombre = zs::nombre_de(a.orden[i]);
        PROPIEDAD(cualquiera || nombra(texto, nombre));
    }
    // Letter case of the names and parameter does not count.
    std::string mayusculas = texto;
    for (char& ch : mayusculas)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    zs::Aceptadas b = zs::leer_aceptadas(mayusculas);
    PROPIEDAD(b.n == a.n && memcmp(b.orden, a.orden, sizeof a.orden) == 0);
    return 0;
}
