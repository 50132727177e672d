// Shared bits of the fuzz targets: silence the trace and stop on a broken
// property with a message libFuzzer keeps with the crashing input.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "util.h"

#define PROPIEDAD(cond)                                                        \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "property broken: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            abort();                                                           \
        }                                                                      \
    } while (0)

// The library traces every step on standard output.
inline void silenciar_traza() {
    static bool hecho = false;
    if (!hecho && freopen("/dev/null", "w", stdout) != nullptr) hecho = true;
}

// The settings the request parser reads, built once.
inline clave_valor* ajustes_de_prueba() {
    static clave_valor* l = [] {
        clave_valor* a = util_nuevo();
        util_agregar(a, "server.pagina", "./index.html");
        util_agregar(a, "server.cgi.extension", ".cgi");
        util_agregar(a, "server.directorio.cgi", "./cgi-bin");
        return a;
    }();
    return l;
}
