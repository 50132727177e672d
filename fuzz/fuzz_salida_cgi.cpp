// CGI output parsing on any bytes in a zero-padded capture buffer: the body
// never runs past the data and Content-Length always counts it.
#include <cstdlib>
#include <cstring>
#include <string>

#include "apoyo.h"
#include "util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    silenciar_traza();
    size_t tamanio = (size / 1024 + 1) * 1024;  // as the capture hands it over
    char* buffer = static_cast<char*>(calloc(tamanio, 1));
    memcpy(buffer, data, size);
    respuesta* res = util_respuesta();
    util_procesar_cabecera(res, buffer, static_cast<int>(tamanio), "GET");
    PROPIEDAD(res->cuerpo != nullptr);
    PROPIEDAD(res->largo >= 0 && static_cast<size_t>(res->largo) <= size);
    PROPIEDAD(memchr(res->cuerpo, '\0', static_cast<size_t>(res->largo)) == nullptr);
    const char* cl = util_buscar(res->cabecera, "Content-Length");
    PROPIEDAD(cl != nullptr && std::to_string(res->largo) == cl);
    util_borrar_res(res);
    free(res);
    free(buffer);
    return 0;
}
