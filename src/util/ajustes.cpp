// One walk of the settings list for the keys a request reads.  Each key
// util_buscar would look up walks the list once; a request reads several,
// all of them sharing the prefix "server.", so each node is told apart by
// its length first and compared in full only with the keys of that length.
#include "util/ajustes_impl.h"

#include <cstddef>
#include <cstring>

#include "util/peticion_impl.h"

namespace zodere4 {
namespace {

enum Clave { kPagina, kNoEncontrada, kExtension, kDirectorio, kIndice, kPuerto, kEstandar, kCuantas };

template <std::size_t N>
constexpr std::size_t largo_de(const char (&)[N]) {
    return N - 1;
}

// `clave` is known to be as long as the literal: the whole key is compared.
template <std::size_t N>
bool es(const char* clave, const char (&literal)[N]) {
    return std::memcmp(clave, literal, N - 1) == 0;
}

constexpr char kTextoPagina[] = "server.pagina";
constexpr char kTextoNoEncontrada[] = "server.pagina.no.encontrada";
constexpr char kTextoExtension[] = "server.cgi.extension";
constexpr char kTextoDirectorio[] = "server.directorio.cgi";
constexpr char kTextoIndice[] = "server.indice";
constexpr char kTextoPuerto[] = "server.puerto";
constexpr char kTextoEstandar[] = "server.cgi.estandar";

static_assert(largo_de(kTextoPagina) == largo_de(kTextoIndice) && largo_de(kTextoPagina) == largo_de(kTextoPuerto));

// Which of the keys `clave` (of `largo` bytes) is, or kCuantas.
Clave cual(const char* clave, std::size_t largo) {
    switch (largo) {
    case largo_de(kTextoPagina):
        if (es(clave, kTextoPagina)) return kPagina;
        if (es(clave, kTextoIndice)) return kIndice;
        if (es(clave, kTextoPuerto)) return kPuerto;
        return kCuantas;
    case largo_de(kTextoNoEncontrada):
        return es(clave, kTextoNoEncontrada) ? kNoEncontrada : kCuantas;
    case largo_de(kTextoExtension):
        return es(clave, kTextoExtension) ? kExtension : kCuantas;
    case largo_de(kTextoDirectorio):
        return es(clave, kTextoDirectorio) ? kDirectorio : kCuantas;
    case largo_de(kTextoEstandar):
        return es(clave, kTextoEstandar) ? kEstandar : kCuantas;
    default:
        return kCuantas;
    }
}

}  // namespace

AjustesPeticion leer_ajustes_peticion(clave_valor* param) {
    // The first pair of each key wins, as in util_buscar, its value null or not.
    const char* valores[kCuantas] = {};
    unsigned hallados = 0;
    constexpr unsigned kTodos = (1u << kCuantas) - 1;
    for (clave_valor* n = param; n != nullptr && hallados != kTodos; n = n->siguiente) {
        if (n->clave == nullptr) continue;
        Clave c = cual(n->clave, std::strlen(n->clave));
        if (c == kCuantas || (hallados & (1u << c)) != 0) continue;
        hallados |= 1u << c;
        valores[c] = n->valor;
    }
    AjustesPeticion a;
    a.pagina = valores[kPagina];
    a.no_encontrada = valores[kNoEncontrada];
    a.extension = valores[kExtension];
    a.directorio = valores[kDirectorio];
    a.indice = indice_valido(valores[kIndice]);
    a.puerto = valores[kPuerto];
    a.estandar = valores[kEstandar] != nullptr && std::strcmp(valores[kEstandar], "si") == 0;
    return a;
}

}  // namespace zodere4
