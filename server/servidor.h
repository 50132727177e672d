// Types of zodere4-server shared by its files (the settings record, modules,
// the context handed to the library, an answer's form).  Each file's own
// functions are in its own header.
// Everything here lives in the host; the library is reached only through
// include/util.h.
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

// The access log's line: the Common Log Format, or the combined format,
// which adds the Referer and the User-Agent.
enum class FormatoLog : uint8_t { comun, combinado };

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
    FormatoLog formato_log = FormatoLog::comun;
    std::string pid;              // pid file; empty: none
    std::string traza;            // library trace; empty: standard output
    bool sin_traza = false;       // "off": the trace is thrown away
    size_t max_cabecera = 16 * 1024;
    long max_cuerpo = 8L * 1024 * 1024;
    int tiempo_espera = 10;       // seconds
    int max_conexiones = 512;
    int max_conexiones_ip = 64;   // connections at once from one client address
    int limite_modulos = 10;      // module requests a second from one client address; 0: no limit
    int cgi_procesos = 4;         // CGI worker processes
    int procesos_red = 1;         // connection loops; more than one: each a process (redes.h)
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
    // HTTP/2 (http2.cpp): offered by ALPN on the HTTPS port; on the plain
    // port with prior knowledge only where told.
    bool http2 = true;
    bool http2_claro = false;
    int http2_flujos = 100;       // streams one connection may have open at once
    // Operation (origen.cpp, estado.cpp).
    std::vector<Red> proxy_desde;   // trusted balancers: their connections begin with a PROXY header
    std::string estado;             // path of the status endpoint; empty: none
    std::vector<Red> estado_desde;  // the clients it answers
};

// What a problem of the settings is about.  A reload decides by this code,
// never by the wording, which problems do not concern it: a log it holds
// open already need not be openable again (a server that gave up root).
enum class Tipo : uint8_t {
    ajuste,       // a setting missing, malformed or out of range; a path missing or unsafe
    log_accesos,  // the access log cannot be opened for appending
    traza,        // the trace file cannot be opened for appending
    modulo,       // a module's setting or its library
    tls,          // the certificate pair
    pid,          // the pid file's folder: a start's concern only
};
struct Problema {
    Tipo tipo;
    std::string texto;            // one line, without the program's name
};

// What checking the settings found: each problem refuses the start (or
// makes -t fail), each warning is printed and the start goes on.  One line
// each, without the program's name.
struct Revision {
    std::vector<Problema> problemas;
    std::vector<std::string> avisos;
    void problema(std::string texto, Tipo tipo = Tipo::ajuste) { problemas.push_back({tipo, std::move(texto)}); }
};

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

// What the settings ask of compression (server.compresion...), read once
// with the settings list they point into (atender.h, compresion_de).
struct Compresion {
    bool activa = true;
    bool cgi = false;
    long minimo = 256;
    long cache = 16L << 20;
    const char* tipos = "text/*, application/javascript, application/json, application/xml, image/svg+xml, "
                        "application/xhtml+xml, application/manifest+json";
};

// What the host hands to the library for every request.
struct Contexto {
    clave_valor* param;
    clave_valor* mime;
    std::vector<Modulo>* modulos;
    int memoria;                  // memfd the writer renders the loop's own answers into
    int log;                      // access log descriptor; -1: none
    bool con_traza = true;        // false: the trace goes nowhere, so it is never flushed per request
    std::string traza;            // trace file, for a process to reopen at SIGUSR1; empty: standard output
    Compresion compresion{};      // of `param`: set with it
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
    std::string texto;            // the answer itself, when composed into memory
};

// Static files from this size on are sent from the file, not copied into
// the answer: below it a copy costs less than the calls sendfile takes.
constexpr long kSinCopia = 32 * 1024;

// A body larger than this is a stream: it leaves uncorked, and the loop
// sends it in turns with the other connections rather than the writer
// pushing all a fresh socket takes at once.
constexpr long kCuerpoGrande = 1 << 20;

// A static body the library leaves in its file, from `umbral` bytes on.
// With `socket` (a fresh connection's, lent by its transport) the answer is
// written to it as far as it takes it, unless its body is large; otherwise
// the head is rendered into `cabeza`.  What is still to send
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

// Where the writer puts an answer: onto `fd` (-1: nowhere), or composed
// into Hecho::texto, `fd` then being the descriptor its trace names.
struct Destino {
    int fd = -1;
    bool en_memoria = false;
};

using Reloj = std::chrono::steady_clock;


}  // namespace zs
