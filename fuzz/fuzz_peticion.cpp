// The request parser on any bytes: the record's invariants always hold, and
// for text without zero bytes both entry points agree.
#include <algorithm>
#include <cstring>
#include <string>

#include "apoyo.h"
#include "util.h"

namespace {

template <size_t N>
bool terminado(const char (&campo)[N]) { return memchr(campo, '\0', N) != nullptr; }

void comprobar(const peticion* p) {
    PROPIEDAD(terminado(p->metodo) && terminado(p->recurso) && terminado(p->recurso_fisico));
    PROPIEDAD(terminado(p->protocolo) && terminado(p->version));
    PROPIEDAD(p->cabecera != nullptr && p->cabecera->clave != nullptr);
    PROPIEDAD(p->largo >= 0);
    PROPIEDAD((p->largo == 0) == (p->cuerpo == nullptr));
    if (p->cuerpo != nullptr) PROPIEDAD(static_cast<const char*>(p->cuerpo)[p->largo] == '\0');
    for (const char* c = p->metodo; *c; ++c) PROPIEDAD(!(*c >= 'a' && *c <= 'z'));
    // Decoding never makes a segment: at most the prefix's one '/' is added.
    PROPIEDAD(std::count(p->recurso_fisico, p->recurso_fisico + strlen(p->recurso_fisico), '/') <=
              std::count(p->recurso, p->recurso + strlen(p->recurso), '/') + 1);
}

void liberar(peticion* p) {
    util_borrar_pet(p);
    free(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    silenciar_traza();
    const char* texto = reinterpret_cast<const char*>(data);
    peticion* binaria = util_peticion_largo(texto, static_cast<long>(size), ajustes_de_prueba());
    comprobar(binaria);
    if (memchr(data, '\0', size) == nullptr) {
        std::string z(texto, size);
        peticion* plana = util_peticion(z.c_str(), ajustes_de_prueba());
        comprobar(plana);
        PROPIEDAD(strcmp(plana->recurso_fisico, binaria->recurso_fisico) == 0);
        PROPIEDAD(plana->largo == binaria->largo);
        // A body holds at most the input's bytes; the rest of a large
        // declared block is zeros that need not be touched.
        size_t comparables = std::min(static_cast<size_t>(plana->largo) + 1, size + 1);
        if (plana->cuerpo != nullptr) PROPIEDAD(memcmp(plana->cuerpo, binaria->cuerpo, comparables) == 0);
        liberar(plana);
    }
    liberar(binaria);
    return 0;
}
