// The host's answer to Range, If-Range, If-Match, If-None-Match and
// If-Modified-Since on any header values: a 206 carries exactly the bytes its Content-Range names, and every
// answer's Content-Length is the body it keeps.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "apoyo.h"
#include "servidor.h"
#include "semantica.h"

namespace {

// The answer the library gives for a file of `total` bytes.
respuesta* archivo(long total) {
    respuesta* res = util_respuesta();
    res->cuerpo = malloc(static_cast<size_t>(total) + 1);
    for (long i = 0; i < total; ++i) static_cast<char*>(res->cuerpo)[i] = static_cast<char>(i % 251);
    res->largo = total;
    util_agregar_content(res->cabecera, total);
    util_agregar(res->cabecera, "Last-Modified", "Thu, 02 Jan 2020 03:04:05 GMT");
    util_agregar(res->cabecera, "Content-Type", "text/plain");
    util_agregar(res->cabecera, "ETag", "\"1f-a-2c\"");
    return res;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    silenciar_traza();
    if (size < 2) return 0;
    long total = data[0] * 8 + data[1] % 8;
    bool head = data[1] & 8;
    // The rest is header lines, as a client may send them.
    std::string texto = std::string(head ? "HEAD" : "GET") + " /a.txt HTTP/1.1\r\nHost: x\r\n";
    texto.append(reinterpret_cast<const char*>(data) + 2, size - 2);
    texto.append("\r\n\r\n");
    // A declared body is the parser's business, not this target's.
    if (strcasestr(texto.c_str(), "content-length") != nullptr) return 0;
    peticion* pet = util_peticion_largo(texto.data(), static_cast<long>(texto.size()), ajustes_de_prueba());
    bool era_head = zs::de_head_a_get(pet);
    PROPIEDAD(era_head == head);
    respuesta* res = archivo(total);
    zs::completar_respuesta(pet, res, zs::es_archivo_estatico(UTIL_CAMINO_ARCHIVO, pet), era_head);

    long largo = res->cuerpo != nullptr ? res->largo : 0;
    const char* cl = util_buscar(res->cabecera, "Content-Length");
    const char* cr = util_buscar(res->cabecera, "Content-Range");
    PROPIEDAD(largo >= 0 && largo <= total);
    if (head) PROPIEDAD(largo == 0);
    switch (res->estado) {
        case 200:
            PROPIEDAD(cr == nullptr && cl != nullptr && atol(cl) == total && (head || largo == total));
            break;
        case 304:
            PROPIEDAD(largo == 0 && cl == nullptr && cr == nullptr && util_buscar(res->cabecera, "ETag") != nullptr);
            break;
        case 412:
            PROPIEDAD(largo == 0 && cl != nullptr && atol(cl) == 0 && cr == nullptr);
            PROPIEDAD(util_buscar(res->cabecera, "Content-Type") == nullptr);
            break;
        case 416:
            PROPIEDAD(!head && largo == 0 && cl != nullptr && atol(cl) == 0);
            PROPIEDAD(cr != nullptr && std::string(cr) == "bytes */" + std::to_string(total));
            break;
        case 206: {
            PROPIEDAD(!head && cr != nullptr && cl != nullptr && atol(cl) == largo);
            long a = -1, b = -1, t = -1;
            PROPIEDAD(sscanf(cr, "bytes %ld-%ld/%ld", &a, &b, &t) == 3);
            PROPIEDAD(t == total && a >= 0 && a <= b && b < total && b - a + 1 == largo);
            for (long i = 0; i < largo; ++i) PROPIEDAD(static_cast<char*>(res->cuerpo)[i] == static_cast<char>((a + i) % 251));
            break;
        }
        default: PROPIEDAD(false);
    }
    util_borrar_res(res);
    free(res);
    util_borrar_pet(pet);
    free(pet);
    return 0;
}
