// Internals of zodere4-server shared by its files.  Everything here lives in
// the host; the library is reached only through include/util.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util.h"

namespace zs {

// The host's own settings, read once at start-up.  Paths are absolute.
struct Ajustes {
    std::string archivo;          // settings file, with ".conf"
    std::string carpeta;          // its folder
    std::string direccion = "127.0.0.1";
    int puerto = 0;
    std::string raiz;             // document root, also the working directory
    std::string mime;             // MIME table file; empty: none
    std::string log_accesos;      // access log; empty: standard error
    std::string traza;            // library trace; empty: standard output
    size_t max_cabecera = 16 * 1024;
    long max_cuerpo = 8L * 1024 * 1024;
    int tiempo_espera = 10;       // seconds
    int max_conexiones = 512;
};

// Reads the host's settings from the library's settings list and puts the
// resolved paths back into it.  False with a one-line message in *error.
bool leer_ajustes(clave_valor* param, Ajustes* a, std::string* error);

// An absolute form of `ruta`, taken relative to `base` when relative.
std::string ruta_absoluta(std::string_view base, std::string_view ruta);

// One application module loaded with dlopen.
struct Modulo {
    std::string nombre;
    std::string biblioteca;
    std::vector<std::string> recursos;
    void* manejador = nullptr;    // dlopen handle
    void* (*ini)(clave_valor*, clave_valor*, long*) = nullptr;
    void (*get)(void*, long*, clave_valor*, clave_valor*, peticion*, respuesta*) = nullptr;
    void (*fin)(void*, long*) = nullptr;
    clave_valor* papp = nullptr;  // owned; the module's own settings
    void* buffer = nullptr;       // what app_ini returned, handed back on every call
    long largo = 0;
    bool iniciado = false;
};

// Loads every server.modulo.NOMBRE setting and calls its app_ini.  False with
// a message when a library or an entry point cannot be had; the modules
// loaded so far stay in *modulos so descargar_modulos can end them.
bool cargar_modulos(clave_valor* param, const Ajustes& a, std::vector<Modulo>* modulos, std::string* error);
// app_fin of each started module, newest first, then dlclose and release.
void descargar_modulos(std::vector<Modulo>* modulos);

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
    bool http11 = false;
    bool troceado = false;        // Transfer-Encoding: chunked
    std::string cabecera;         // the head rebuilt with CR LF line ends
    std::string linea;            // the request line, for the access log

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
// the length of a decoded chunked body, and the body.  Consumes `entrada`.
std::string pedido_completo(Encuadre* e, std::string* entrada);

// The library answers HEAD with 400: the host has it served as the GET of
// the same resource (true when it was HEAD), then drops the body.
bool de_head_a_get(peticion* pet);
// True when the library serves `pet` as a static file if it exists.
bool es_archivo_estatico(clave_valor* param, const peticion* pet);
// After processing: for a static file's 200, Accept-Ranges and the answer
// to If-Modified-Since (304) or to a single Range (206, 416); then, for a
// HEAD, the body goes and its Content-Length stays.
void completar_respuesta(const peticion* pet, respuesta* res, bool estatico, bool head);

// What the host hands to the library for every request.
struct Contexto {
    clave_valor* param;
    clave_valor* mime;
    std::vector<Modulo>* modulos;
    int memoria;                  // memfd the writer renders responses into
    int log;                      // access log descriptor
};

// The answer to one whole request, as the bytes to send.  *estado and
// *bytes receive the status and body size for the access log.
std::string atender(const Contexto& c, const std::string& texto, int* estado, long* bytes);
// A host answer (408, 413...) built with the library's response record.
std::string responder_error(const Contexto& c, int estado, int* bytes_cuerpo);
// The reason phrase the host uses for its own answers.
const char* razon(int estado);

// Appends one Common Log Format line for a request.
void registrar_acceso(int log, const std::string& cliente, const std::string& linea, int estado, long bytes);

// The event loop; returns 0 when a stop signal arrived and the answers in
// hand are out, 1 when the loop cannot be set up.  It takes `escucha` and
// always closes it.  `senal` is the read end of the self-pipe, left open.
int servir(const Contexto& c, const Ajustes& a, int escucha, int senal);

}  // namespace zs
