// Internals of request parsing shared with request processing, which maps
// the target of a local redirect the way the parser maps a request's.
#pragma once

#include <cstddef>
#include <string_view>

#include "util.h"
#include "util/ajustes_impl.h"

namespace zodere4 {

inline int valor_hexa(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes a URL path, handing each byte to `emitir`; a '%' without
// two hexadecimal digits after it stays as it is.  Returns false, having
// stopped there, at an encoded '/' or zero byte: such a path would name
// another file than its segments do.  Allocates nothing.
template <typename Emitir>
bool decodificar_ruta(std::string_view ruta, Emitir emitir) {
    for (std::size_t i = 0; i < ruta.size(); ++i) {
        char c = ruta[i];
        if (c == '%' && i + 2 < ruta.size() && valor_hexa(ruta[i + 1]) >= 0 && valor_hexa(ruta[i + 2]) >= 0) {
            c = static_cast<char>(valor_hexa(ruta[i + 1]) * 16 + valor_hexa(ruta[i + 2]));
            if (c == '/' || c == '\0') return false;
            i += 2;
        }
        emitir(c);
    }
    return true;
}

// The longest name server.indice may give.
constexpr std::size_t kMaxIndice = 255;

// A value of server.indice that names a file in a folder: not empty,
// without '/', neither "." nor "..", at most kMaxIndice bytes; else null.
inline const char* indice_valido(const char* v) {
    if (v == nullptr) return nullptr;
    std::string_view n = v;
    if (n.empty() || n.size() > kMaxIndice || n == "." || n == ".." || n.find('/') != std::string_view::npos)
        return nullptr;
    return v;
}

// Sets p->recurso_fisico from p->recurso and the settings server.pagina,
// server.cgi.extension, server.directorio.cgi and server.indice (as read
// into `a`); the path
// is decoded first, and one with an encoded '/' or zero byte maps to the
// empty text.  A path that ends with '/' names the folder's index, when
// server.indice is set: the index's name is put after it before the other
// rules.  Allocates nothing.
void mapear_recurso(peticion* p, const AjustesPeticion& a);

}  // namespace zodere4
