// The status page (server.estado): the loop's counters and its state in the
// Prometheus text exposition format, version 0.0.4.
#pragma once

#include <string>

#include "conexion.h"
#include "procesos.h"

namespace zs {

// The status page of `s` and `e`; among several loops (Cuadrilla::tablero),
// of all loops and the supervisor's processes.
std::string pagina_de_estado(const Cuadrilla& s, const Entorno& e);
// Among several loops, this loop's figures go where the others read them.
void publicar_propias(const Cuadrilla& s, const Entorno& e);

}  // namespace zs
