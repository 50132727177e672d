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
    bool con_st = false;  // st already describes fd: no fstat needed
};

// A load whose body may stay in the file: from `umbral` bytes on, the
// open descriptor goes to *fd instead of the bytes to the body.
struct SinCopia {
    long umbral;
    int* fd;
};

// Opens `archivo` the way util_cargar_archivo does; false when the loader
// would fail before or at its open (errno tells why).  A load without copy
// never takes a kept version: it wants the file itself.
bool abrir_archivo(const char* archivo, Abierto* a, const SinCopia* sin_copia = nullptr);
// util_cargar_archivo for a file made ready by abrir_archivo(archivo): the
// same trace, headers and body; takes the descriptor.  With `sin_copia`, a
// regular file of at least its threshold keeps its body in the file: the
// body is null and res->largo the file's size.
int cargar_archivo_abierto(respuesta* res, clave_valor* mime, const char* archivo, Abierto& a,
                           const SinCopia* sin_copia = nullptr);

// util_cargar_archivo_noesta with the value of server.pagina.no.encontrada
// already looked up (`pagina`, null when unset).
void cargar_no_encontrado(const char* pagina, clave_valor* mime, respuesta* res);

// The HTTP date (IMF-fixdate) of `cuando`; empty when `to` is too short.
void fecha_http(char* to, int toLargo, time_t cuando);

}  // namespace zodere4
