// The routing of a whole request: to a module's process, to a CGI worker,
// or answered by the loop's own library instance.
#pragma once

#include <cstddef>
#include <cstdio>

#include "conexion.h"
#include "procesos.h"
#include "servidor.h"

namespace zs {

// The memory stream the loop's parse of a request traces into, so its lines
// join the trace only when the loop answers the request.  Null: no trace.
struct Captura {
    FILE* flujo = nullptr;        // owned; fclose
    char* texto = nullptr;        // owned by the stream, then free
    size_t largo = 0;
};

// Routes the whole request of `k` (en_espera, its text in k.s.texto).
void despachar(Cuadrilla& s, Entorno& e, Captura& captura, Conexion& k);

}  // namespace zs
