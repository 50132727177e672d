// What the host adds to the library's answers: HEAD served as a GET without
// its body, and for static files conditional requests and byte ranges.
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>

#include "servidor.h"

namespace zs {

// The library answers HEAD with 400: the host has it served as the GET of
// the same resource (true when it was HEAD), then drops the body.
bool de_head_a_get(peticion* pet);
// Whether the request text (or its request line) `texto` is a HEAD, read off
// the raw text where there is no parsed request to ask.
bool linea_de_head(std::string_view texto);
// The methods the server serves, for Allow.
inline constexpr const char* kMetodosServidos = "GET, HEAD, POST";
// The host's own answer to a request whose method the library has no road
// for, read off the request text as it came (the parser upper-cases
// methods, and they are case-sensitive): 0 for GET, HEAD and POST; 200 for
// OPTIONS *; 405 for another method of HTTP; 501 for one it does not know.
int estado_del_metodo(std::string_view texto);
// True when the library serves `pet` (a GET by now) as a static file:
// `camino` is the library's road for it (camino_de).
bool es_archivo_estatico(int camino, const peticion* pet);
// The bytes of a body that go out: `largo` from `desde`.
struct Parte {
    long desde = 0;
    long largo = 0;
};
// Every value of the request header `nombre` (any letter case), joined by
// ", " in the order the lines came: a list may be split over lines.
std::string unir_valores(clave_valor* cabecera, const char* nombre);
// The strong entity tag of the file version `st`: inode, size and
// modification time (ns) in hex; a precompressed sibling's names its
// coding (`variante`) too, so no two representations share one.
std::string etiqueta_de(const struct stat& st, const char* variante = nullptr);
// For the 200 of a static file of `total` bytes asked with GET or HEAD:
// Accept-Ranges, and the answer to its conditions (If-Match: 412;
// If-None-Match against the answer's ETag, else If-Modified-Since: 304) or,
// for a GET, to a single Range (206, 416; If-Range by ETag or date), in the
// status and headers of `res`.  Returns the part of the body to send;
// `res`'s body is not touched.
Parte ajustar_archivo(const peticion* pet, respuesta* res, long total, bool head);
// After the library's processing: ajustar_archivo applied to the body in
// memory of a static file's 200; then, for a HEAD, the body goes and its
// Content-Length stays.
void completar_respuesta(const peticion* pet, respuesta* res, bool estatico, bool head);

}  // namespace zs
