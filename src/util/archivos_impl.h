// Internals of the static file loader shared with request processing.
#pragma once

#include <ctime>

#include "util.h"

namespace zodere4 {

// Opens `archivo` the way util_cargar_archivo does; -1 when the loader would
// fail before or at its open (errno tells why).
int abrir_archivo(const char* archivo);
// util_cargar_archivo for a file already opened by abrir_archivo(archivo):
// the same trace, headers and body; takes the descriptor.
int cargar_archivo_abierto(respuesta* res, clave_valor* mime, const char* archivo, int fd);

// The HTTP date (IMF-fixdate) of `cuando`; empty when `to` is too short.
void fecha_http(char* to, int toLargo, time_t cuando);

}  // namespace zodere4
