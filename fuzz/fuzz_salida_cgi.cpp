// CGI output parsing on any bytes in a zero-padded capture buffer: either
// 502 with nothing of the output, or a body that never runs past the data,
// one Content-Length that counts it, the response's one Date and one Server,
// and headers that are safe on the wire.
#include <cstdlib>
#include <cstring>
#include <strings.h>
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
    if (res->estado == 502) {
        PROPIEDAD(res->cuerpo == nullptr && res->largo == 0);
        PROPIEDAD(util_buscar(res->cabecera, "Content-Length") == nullptr);
        util_borrar_res(res);
        free(res);
        free(buffer);
        return 0;
    }
    int content_length = 0, fechas = 0, servidores = 0;
    for (clave_valor* n = res->cabecera; n != nullptr && n->clave != nullptr; n = n->siguiente) {
        PROPIEDAD(n->clave[0] != '\0' && strpbrk(n->clave, " :\t\r\n") == nullptr);
        for (const char* v = n->valor; *v != '\0'; ++v)
            PROPIEDAD(*v == '\t' || (static_cast<unsigned char>(*v) >= 0x20 && *v != 0x7f));
        content_length += strcasecmp(n->clave, "Content-Length") == 0;
        PROPIEDAD(strcasecmp(n->clave, "Transfer-Encoding") != 0);
        fechas += strcasecmp(n->clave, "Date") == 0;
        servidores += strcasecmp(n->clave, "Server") == 0;
    }
    PROPIEDAD(content_length == 1 && fechas == 1 && servidores == 1);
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
