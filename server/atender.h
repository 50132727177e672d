// The answering seam: a parsed request answered by the library (a module's
// app_get or its processing) and rendered by its writer in the form its
// connection takes, and the host's own answers built with the library's
// record.  The loop's routing, its connections and the workers call it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "servidor.h"

namespace zs {

// The library's parse of a whole request; null when memory ran out.
peticion* analizar(const Contexto& c, std::string_view texto);
void liberar_pet(peticion* pet);
// The physical path fills its field, so it may have been cut and name
// another file or program: refused with 414.
bool ruta_cortada(const peticion* pet);
// Index of the module that owns the request's path, or -1.
int modulo_de(const std::vector<Modulo>& modulos, const peticion* pet);
// The library's road for the request (UTIL_CAMINO_*), as its processing
// will take it; methods it has no road for (HEAD counts as GET) get
// UTIL_CAMINO_ERRONEO.  The host takes every decision it shares with the
// library (CGI or not, static file or not) from this, once per request.
int camino_de(clave_valor* param, const peticion* pet);

// The mark of the loads that follow (never 0; util_pasada too): the status
// of a static file's name, read before its load, and the library's look at
// a file it keeps, serve every answer under the same mark.  The loop
// changes it whenever it has read more of any request.  Without a mark (a
// worker) both are read at every answer.
void nueva_pasada(unsigned long pasada);

// The size from which a static file is sent from the file: kSinCopia, or
// less when the large-file threshold is lower.
long umbral_desde_archivo(long archivo_grande);
// True when the static file `pet` names is to be sent from the file.  One
// stat, skipped for a name seen in the current second.
bool desde_archivo(const peticion* pet, int camino, long archivo_grande);

// The library's road for a parsed request (module `m` or util_procesar),
// rendered by the writer where `destino` says for the answer's size
// (nowhere: the status is -1).  Releases nothing of `pet`.
// `con` is what the loop knows of the client's connection (null: nothing).
// `camino` is camino_de's road for it (for the ranges of static files).
// With `d`, a static file of d->umbral bytes or more is sent from the file
// as DesdeArchivo says instead, and d->fd is set.  `forma` is what the
// connection may do after the answer; one without a definite length closes
// it all the same (Hecho::forma).
// `hsts` >= 0: the connection is HTTPS and its answers carry
// Strict-Transport-Security with that max-age (Conexion::hsts).
Hecho atender(const Contexto& c, peticion* pet, Modulo* m, const std::function<Destino(size_t)>& destino,
              const conexion* con, int camino, Forma forma = Forma::cierra, DesdeArchivo* d = nullptr,
              long hsts = -1);
// A host answer (408, 413, 502...) built with the library's response record;
// `reintento` > 0 adds Retry-After.  With `head` the page is left out, its
// Content-Length kept.
std::string responder_error(const Contexto& c, int estado, int* bytes_cuerpo, int reintento = 0, bool head = false,
                            Forma forma = Forma::cierra, long hsts = -1);
// Strict-Transport-Security, max-age `hsts`, on an answer of an HTTPS
// connection (hsts < 0: none): added last, so the writer puts it first.
void poner_hsts(respuesta* res, long hsts);

// The reason phrase the host uses for its own answers.
const char* razon(int estado);

// The 200 of OPTIONS *: what the server as a whole allows, no body.
std::string responder_opciones(const Contexto& c, Forma forma, long hsts);

// The 301 of server.tls.redirigir to `destino`, with Date and Server as
// every answer; it closes its connection.
std::string responder_redireccion(const Contexto& c, const std::string& destino);

// The writer's answer `res` composed in `forma` (empty when it could not
// be); its trace names `memoria` as the descriptor.
std::string volcar(int memoria, respuesta* res, Forma forma = Forma::cierra);
// What `param` asks of compression; its texts point into `param`, so it is
// read again whenever Contexto::param changes (at the start, at a reload).
Compresion compresion_de(clave_valor* param);
// util_borrar_res, then the record itself; null is fine.
void liberar_res(respuesta* res);

}  // namespace zs
