// Framing of one request as it arrives: where its head ends, whether its
// body is whole, and the text the library parses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "servidor.h"

namespace zs {

// Framing of one request as it arrives.
struct Limites {
    size_t max_cabecera;
    long max_cuerpo;
};

struct Encuadre {
    bool cabecera_completa = false;
    bool cuerpo_completo = false;
    int error = 0;                // status to answer instead of serving; 0: none
    size_t largo_cabecera = 0;    // bytes of the head as received, blank line included
    long largo_cuerpo = 0;        // declared, or of a chunked body as decoded so far
    bool espera_continuar = false;  // Expect: 100-continue from an HTTP/1.1 client
    bool pide_cierre = false;     // Connection: close
    bool pide_persistencia = false;  // Connection: keep-alive
    bool http11 = false;
    bool troceado = false;        // Transfer-Encoding: chunked
    std::string cabecera;         // the head rebuilt with CR LF line ends
    std::string linea;            // the request line, for the access log
    std::string referente;        // the first Referer and User-Agent, for the
    std::string agente;           // ...combined access log; empty: none

    // Where the decoding of a chunked body stands.
    enum class Trozo { tamano, datos, fin_datos, remolque, hecho };
    Trozo trozo = Trozo::tamano;
    long falta = 0;               // bytes of the current chunk still to come
    size_t remolque = 0;          // bytes of trailer lines so far
};

// Examines what has arrived so far; the first `examinado` bytes were looked
// at before and hold no head end.  Before the head's end it can still give
// an error (head or target too long); after it, the head is checked whole.
// Never reads past `recibido`.
Encuadre examinar(std::string_view recibido, size_t examinado, const Limites& limites);

// After the head: follows the body in `entrada` (all input so far, head
// included).  A chunked body is decoded in place as it arrives, so
// `entrada` holds the head and the decoded bytes followed by what is not
// decoded yet.  True when there is nothing more to read: the body is whole
// (cuerpo_completo) or an answer is due (error).  Calling it again with
// nothing new changes nothing.
bool seguir_cuerpo(Encuadre* e, std::string* entrada, const Limites& limites);

// The text the library parses for a whole request: the rebuilt head, with
// the length of a decoded chunked body, and the body.  Takes the request's
// bytes off the front of `entrada`, which keeps what came after them: the
// start of the next request.
std::string pedido_completo(Encuadre* e, std::string* entrada);

}  // namespace zs
