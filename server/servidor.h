// Internals of zodere4-server shared by its files.  Everything here lives in
// the host; the library is reached only through include/util.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <functional>
#include <string_view>
#include <vector>

#include "util.h"

namespace zs {

// One address or CIDR range of a settings list (server.proxy.desde,
// server.estado.desde); an IPv4 one is kept as such, never mapped.
struct Red {
    bool v6 = false;
    unsigned char bytes[16] = {};
    int prefijo = 0;              // leading bits that must match
};

// The host's own settings, read once at start-up.  Paths are absolute.
struct Ajustes {
    std::string archivo;          // settings file, with ".conf"
    std::string carpeta;          // its folder
    std::string direccion = "127.0.0.1";
    int puerto = 0;
    std::string raiz;             // document root, also the working directory
    std::string mime;             // MIME table file; empty: none
    std::string log_accesos;      // access log; empty: standard error
    bool sin_log = false;         // "off": no access log
    std::string traza;            // library trace; empty: standard output
    bool sin_traza = false;       // "off": the trace is thrown away
    size_t max_cabecera = 16 * 1024;
    long max_cuerpo = 8L * 1024 * 1024;
    int tiempo_espera = 10;       // seconds
    int max_conexiones = 512;
    int max_conexiones_ip = 64;   // connections at once from one client address
    int limite_modulos = 10;      // module requests a second from one client address; 0: no limit
    int cgi_procesos = 4;         // CGI worker processes
    size_t cgi_cola = 1024;       // CGI requests waiting for a worker; more get 503
    long archivo_grande = 1L << 20;        // larger regular files are streamed by the host
    size_t max_memoria = 256UL << 20;      // bytes of answers held before new requests wait
    size_t max_memoria_ip = 64UL << 20;    // ...and of them, what one client address may hold
    bool cgi_prohibido = false;   // root without a user of its own: CGI requests get 403
    bool persistente = true;      // connections kept between requests
    int max_peticiones = 1000;    // requests one connection may carry; the last answer closes it
    int espera_persistente = 5;   // seconds a kept connection waits idle for its next request
    // HTTPS (tls.cpp), on `direccion`; tls_puerto 0: none.
    int tls_puerto = 0;
    std::string tls_certificado;  // PEM: the leaf, then the chain
    std::string tls_clave;        // PEM private key
    std::string tls_minimo = "TLSv1.2";
    std::string tls_cifrados;     // TLS 1.2 list; empty: forward-secret AEAD only
    bool tls_redirigir = false;   // the plain port answers 301 to https://
    long tls_hsts = -1;           // Strict-Transport-Security max-age; -1: not sent
    // Operation (origen.cpp, estado.cpp).
    std::vector<Red> proxy_desde;   // trusted balancers: their connections begin with a PROXY header
    std::string estado;             // path of the status endpoint; empty: none
    std::vector<Red> estado_desde;  // the clients it answers
};

// What checking the settings found: each problem refuses the start (or
// makes -t fail), each warning is printed and the start goes on.  One line
// each, without the program's name.
struct Revision {
    std::vector<std::string> problemas;
    std::vector<std::string> avisos;
};

// Makes descriptors 0 to 2 valid (/dev/null where closed) and standard input
// /dev/null, open across exec.  First thing at start-up, before anything else
// is opened.  False when /dev/null cannot be had.
bool descriptores_estandar();

// The library cuts the settings file's name to what it keeps and would read
// another file; false with a message for such a name.
bool nombre_de_ajustes_valido(const std::string& archivo, std::string* error);

// The settings list of `base`.conf, or null.  `sin_traza` keeps the reader's
// listing off standard output, for -t.
clave_valor* leer_archivo_de_ajustes(const std::string& base, bool sin_traza);

// Reads the host's settings from the library's settings list, puts the
// resolved paths back into it, and checks every setting the server and the
// library read: required keys, numbers, addresses, paths that must exist or
// be writable, and private files kept out of the document root.
Revision leer_ajustes(clave_valor* param, Ajustes* a);

// For -t: each module's library loads and has its three entry points.  The
// libraries are closed again; no app_ini runs.
void revisar_modulos(clave_valor* param, const Ajustes& a, Revision* r);

// Raises the soft descriptor limit to the hard one (with `elevar`; a check
// only reckons with it) and lowers max_conexiones, with a warning, so that
// files, pipes and the sockets of the worker and module processes always
// find descriptors.
void ajustar_descriptores(clave_valor* param, Ajustes* a, bool elevar, Revision* r);
// In a worker or module process: the soft limit the server was started
// with, which its CGI programs then inherit (a program that closes every
// descriptor up to the limit stays quick).
void devolver_limite_de_descriptores();

// Prints the warnings and then the problems on standard error; true when
// there is no problem.
bool informar(const Revision& r);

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

// dlclose and release of every module loaded; app_fin is the module
// process's business.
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
    bool pide_cierre = false;     // Connection: close
    bool pide_persistencia = false;  // Connection: keep-alive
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
// the length of a decoded chunked body, and the body.  Takes the request's
// bytes off the front of `entrada`, which keeps what came after them: the
// start of the next request.
std::string pedido_completo(Encuadre* e, std::string* entrada);

// The library answers HEAD with 400: the host has it served as the GET of
// the same resource (true when it was HEAD), then drops the body.
bool de_head_a_get(peticion* pet);
// True when the library serves `pet` (a GET by now) as a static file:
// `camino` is the library's road for it (camino_de).
bool es_archivo_estatico(int camino, const peticion* pet);
// The bytes of a body that go out: `largo` from `desde`.
struct Parte {
    long desde = 0;
    long largo = 0;
};
// For the 200 of a static file of `total` bytes asked with GET or HEAD:
// Accept-Ranges, and the answer to If-Modified-Since (304) or, for a GET, to
// a single Range (206, 416), in the status and headers of `res`.  Returns
// the part of the body to send; `res`'s body is not touched.
Parte ajustar_archivo(const peticion* pet, respuesta* res, long total, bool head);
// After the library's processing: ajustar_archivo applied to the body in
// memory of a static file's 200; then, for a HEAD, the body goes and its
// Content-Length stays.
void completar_respuesta(const peticion* pet, respuesta* res, bool estatico, bool head);

// What the host hands to the library for every request.
struct Contexto {
    clave_valor* param;
    clave_valor* mime;
    std::vector<Modulo>* modulos;
    int memoria;                  // memfd the writer renders the loop's own answers into
    int log;                      // access log descriptor; -1: none
    bool con_traza = true;        // false: the trace goes nowhere, so it is never flushed per request
    std::string traza;            // trace file, for a process to reopen at SIGUSR1; empty: standard output
};

// How an answer speaks of its connection: closed after it (the library's
// writer, byte for byte, Connection: close included) or kept open (HTTP/1.1:
// no Connection line; HTTP/1.0: Connection: keep-alive).
enum class Forma : uint8_t { cierra, sigue, sigue_10 };

// Status and body size of an answer, for the access log.
struct Hecho {
    int estado = 0;
    long bytes = 0;
    Forma forma = Forma::cierra;  // what the answer said of its connection
    bool roto = false;            // written straight to the client, but not whole
};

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

// Static files from this size on are sent from the file, not copied into
// the answer: below it a copy costs less than the calls sendfile takes.
constexpr long kSinCopia = 32 * 1024;

// A static body the library leaves in its file, from `umbral` bytes on.
// With `socket` (a fresh connection's, lent by its transport) the answer is
// written to it as far as it takes it; otherwise (-1) the head is rendered
// into `cabeza`.  What is still to send
// is bytes desde..hasta of `fd` (lent by the library once set: given back
// with util_soltar_archivo).  `roto`: not even the head went out.
struct DesdeArchivo {
    int socket = -1;
    long umbral = kSinCopia;
    int fd = -1;
    off_t desde = 0;
    off_t hasta = 0;
    std::string cabeza;
    bool roto = false;
};

// The size from which a static file is sent from the file: kSinCopia, or
// less when the large-file threshold is lower.
long umbral_desde_archivo(long archivo_grande);
// True when the static file `pet` names is to be sent from the file.  One
// stat, skipped for a name seen in the current second.
bool desde_archivo(const peticion* pet, int camino, long archivo_grande);

// The library's road for a parsed request (module `m` or util_procesar),
// rendered by the writer into the descriptor `destino` picks for the
// answer's size (-1: nowhere, and the status is -1).  Releases nothing of `pet`.
// `con` is what the loop knows of the client's connection (null: nothing).
// `camino` is camino_de's road for it (for the ranges of static files).
// With `d`, a static file of d->umbral bytes or more is sent from the file
// as DesdeArchivo says instead, and d->fd is set.  `forma` is what the
// connection may do after the answer; one without a definite length closes
// it all the same (Hecho::forma).
Hecho atender(const Contexto& c, peticion* pet, Modulo* m, const std::function<int(size_t)>& destino,
              const conexion* con, int camino, Forma forma = Forma::cierra, DesdeArchivo* d = nullptr);
// A host answer (408, 413, 502...) built with the library's response record;
// `reintento` > 0 adds Retry-After.  With `head` the page is left out, its
// Content-Length kept.
std::string responder_error(const Contexto& c, int estado, int* bytes_cuerpo, int reintento = 0, bool head = false,
                            Forma forma = Forma::cierra);

// The reason phrase the host uses for its own answers.
const char* razon(int estado);

using Reloj = std::chrono::steady_clock;

// Adds one Common Log Format line for a request to the batch (nothing when
// `log` is -1: no log is kept).
void registrar_acceso(int log, const std::string& cliente, const std::string& linea, int estado, long bytes);
// Writes the waiting lines; the loop calls it when they are due and at its end.
void vaciar_registro(int log);
// The longest a line waits before it is written.
constexpr auto kPlazoRegistro = std::chrono::milliseconds(100);
bool registro_vence(Reloj::time_point ahora);
bool registro_pendiente();
// The loop's trace is written in batches of whole requests: when 64 KiB are
// waiting, within kPlazoRegistro, and at the end (`todo`).  Nothing when
// `con_traza` is false.
void trazar_al_dia(bool con_traza, Reloj::time_point ahora, bool todo);

}  // namespace zs
