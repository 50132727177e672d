// Internals of the static file loader shared with request processing.
#pragma once

#include <cstddef>
#include <ctime>
#include <sys/stat.h>

#include "util.h"

namespace zodere4 {

// A file ready for the loader: open, or the bytes of a version kept from an
// earlier load that is still the file's (owned until the load takes them).
struct Abierto {
    int fd = -1;
    char* cuerpo = nullptr;
    std::size_t largo = 0;
    struct stat st {};
};

// Opens `archivo` the way util_cargar_archivo does; false when the loader
// would fail before or at its open (errno tells why).
bool abrir_archivo(const char* archivo, Abierto* a);
// util_cargar_archivo for a file made ready by abrir_archivo(archivo): the
// same trace, headers and body; takes the descriptor.
int cargar_archivo_abierto(respuesta* res, clave_valor* mime, const char* archivo, Abierto& a);

// The HTTP date (IMF-fixdate) of `cuando`; empty when `to` is too short.
void fecha_http(char* to, int toLargo, time_t cuando);

}  // namespace zodere4
