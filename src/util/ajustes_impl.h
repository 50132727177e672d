// The settings a request reads, taken from the settings list in one walk
// when a call begins.  A list may change between calls, never during one,
// so nothing read here outlives the call that read it.
#pragma once

#include "util.h"

namespace zodere4 {

struct AjustesPeticion {
    const char* pagina = nullptr;         // server.pagina
    const char* no_encontrada = nullptr;  // server.pagina.no.encontrada
    const char* extension = nullptr;      // server.cgi.extension
    const char* directorio = nullptr;     // server.directorio.cgi
    const char* indice = nullptr;         // server.indice, when it names a file in a folder
    const char* puerto = nullptr;         // server.puerto
    bool estandar = false;                // server.cgi.estandar is "si"
};

// What util_buscar gives for each of those keys, from one walk of `param`
// (null: none of them set).
AjustesPeticion leer_ajustes_peticion(clave_valor* param);

}  // namespace zodere4
