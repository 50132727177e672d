// Internals of request parsing shared with request processing, which maps
// the target of a local redirect the way the parser maps a request's.
#pragma once

#include "util.h"

namespace zodere4 {

// Sets p->recurso_fisico from p->recurso and the settings server.pagina,
// server.cgi.extension and server.directorio.cgi.  Allocates nothing.
void mapear_recurso(peticion* p, clave_valor* param);

}  // namespace zodere4
