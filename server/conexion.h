// One client connection: its state machine, the request it holds and the
// answer going out.  The loop owns the connections; this is what happens to
// each one, and the one place that sets its epoll interest.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "admision.h"
#include "encuadre.h"
#include "contadores.h"
#include "origen.h"
#include "servidor.h"
#include "transporte.h"

namespace zs {

// Seconds a client told 503 is asked to wait.
constexpr int kReintentoOcupado = 1;
// A finished answer waits this long for the client to stop sending, so
// unread request bytes do not turn the close into a reset that loses it.
constexpr auto kDrenaje = std::chrono::seconds(2);

// sin_memoria: the head is whole, and the body (or the rest of it) waits to be
// read until memory drains.  en_espera: the request is whole and waits for
// memory to drain, for a free process, or for the process that holds it.
// h2: the connection speaks HTTP/2 (http2.h): its own reading and writing,
// each of its requests a connection of its own (Conexion::flujo).
enum class Etapa { leyendo_cabecera, sin_memoria, leyendo_cuerpo, en_espera, escribiendo, drenando, terminada, h2 };

// What an HTTP/2 connection holds beyond a connection's (http2.cpp); the
// connection owns it.
class Sesion {
public:
    virtual ~Sesion() = default;
};

// One request, from its first byte to the end of its answer; a new request
// starts from a new record, once soltar_salida and soltar_pedido let go of
// what the old one held.
struct Solicitud {
    bool agotada = false;         // the last read took all the client had sent
    bool sobrante = false;        // bytes past the request arrived with it
    bool escrita = false;         // something was sent already (100 Continue)
    bool completa = false;        // the whole request has arrived
    bool en_cola = false;         // queued for a process, watched for the client leaving
    std::string entrada;
    size_t examinado = 0;         // bytes of entrada already searched for the head's end
    Encuadre enc;
    std::string texto;            // the whole request, rebuilt, until it is handed over
    // The answer: `salida` first, then bytes desde..hasta of `archivo`.
    std::string salida;
    size_t enviado = 0;
    int archivo = -1;
    bool prestado = false;        // `archivo` is lent by the library: given back, not closed
    off_t desde = 0;
    off_t hasta = 0;
    Reloj::time_point aparcada;   // when it began to wait for memory; {}: it does not
    Reloj::time_point inicio;     // when its first byte could come
    Reloj::time_point cuerpo_desde;  // when the head was whole
    Reloj::time_point listo;      // when the answer was ready
    Forma forma = Forma::cierra;  // what the connection does after the answer
};

struct Conexion {
    int fd = -1;
    uint64_t id = 0;              // tells a reused descriptor from the connection a process answers
    Etapa etapa = Etapa::leyendo_cabecera;
    bool vigilada = false;        // in the epoll set...
    uint32_t eventos = 0;         // ...for these events
    bool marcada = false;         // in Entorno::por_vigilar
    std::string cliente;          // the address, for the access log
    Cuenta cuenta;                // what it holds against the budgets
    std::unique_ptr<Transporte> transporte;  // owned; the descriptor is closed by the loop
    Reloj::time_point actividad;
    int atendidas = 0;            // requests answered on it so far
    std::string siguiente;        // bytes that came after the request in hand: the next one's start
    uint64_t generacion = 0;      // of the settings it was accepted under
    Proxy proxy = Proxy::no;
    long hsts = -1;               // HTTPS: the Strict-Transport-Security max-age of its answers; -1: none
    int puerto_cliente = 0;       // the client's port, once a PROXY header gave it
    // The socket's two addresses, read once the first program needs them:
    // they do not change while the connection lives.
    std::optional<conexion> direcciones;
    Solicitud s;
    // A request of an HTTP/2 connection, carried as a connection of its
    // own: no socket (`fd` is only its key in the table), its transport
    // the stream's, one request and one answer.
    bool flujo = false;
    std::unique_ptr<Sesion> sesion;  // HTTP/2: the session, once the connection speaks it
    uint32_t interes_h2 = 0;     // HTTP/2: the events the session waits for
};

// Keys of the streams' connections in the table: above any descriptor.
constexpr int kPrimerFlujo = 1 << 30;

using Tabla = std::unordered_map<int, std::unique_ptr<Conexion>>;

// What the connections use of the loop around them, lent by the loop.
struct Entorno {
    int epoll = -1;
    Reloj::time_point ahora;      // the pass's clock
    Contexto* c = nullptr;        // a reload replaces what it holds
    const Ajustes* a = nullptr;
    Admision* admision = nullptr;
    Tabla* conexiones = nullptr;
    std::vector<Turno> por_vigilar;  // connections whose interest may have changed this pass
    std::vector<Turno> por_seguir;   // kept connections whose next request has arrived already
    std::vector<Turno> por_atender;  // HTTP/2 connections with streams to wake or frames to send
    uint64_t siguiente_id = 1;    // of the next connection, a stream's too
    size_t flujos = 0;            // of `conexiones`, the streams' (no socket, no place of the server's)
    // Reads that brought bytes of a request: the loads of static files take
    // it as their mark (nueva_pasada), so a file's look at one mark is after
    // every request answered under it arrived.
    uint64_t lecturas = 0;
    bool parando = false;         // a stop is under way: every answer closes its connection
    uint64_t generacion = 0;      // of the settings in force; a reload closes the older connections
    // The request has arrived whole: the loop routes it.
    std::function<void(Conexion&)> completa;
    // Among several loops: the client of a request waiting in the
    // supervisor's queue ended its side; the supervisor is asked to drop it,
    // and answers whether it did.  Unset: the client is gone at once.
    std::function<void(Conexion&)> retirar;
};

// Adds `fd` to the epoll set, or changes or drops its events (`op`).
bool vigilar(int epoll, int fd, uint32_t eventos, int op);

// What an event of the epoll set names: a descriptor and, for a
// connection, a short form of its id (never 0; 0 for every other
// descriptor).  An event read in the pass that closed its connection is
// told by it from one of the connection that took the number later.
inline uint32_t id_corto(uint64_t id) {
    auto c = static_cast<uint32_t>(id);
    return c != 0 ? c : 1;
}
inline uint64_t etiqueta(int fd, uint64_t id) {
    return static_cast<uint32_t>(fd) | static_cast<uint64_t>(id_corto(id)) << 32;
}
inline int descriptor_de(uint64_t etiqueta) { return static_cast<int>(etiqueta & 0xffffffffu); }
inline uint32_t id_de(uint64_t etiqueta) { return static_cast<uint32_t>(etiqueta >> 32); }

// The connection `t` names, in `etapa`; null when it closed, its
// descriptor now serves another, or it moved on.
Conexion* buscar(Entorno& e, const Turno& t, Etapa etapa);

// The one change of state.  The epoll interest follows from the new state
// once the pass's work is done (vigilar_marcadas), so a connection that goes
// through several states in one pass costs no epoll call in between.
void cambiar(Entorno& e, Conexion& k, Etapa etapa);
// For a change of what the state's interest depends on (Solicitud::en_cola).
void marcar(Entorno& e, Conexion& k);
void terminar(Conexion& k);
// The events `k` is watched for in its state; 0: left out of the set.
uint32_t interes(const Conexion& k);
// Brings the set in line with interes() for every connection marked in the
// pass.  One that cannot be watched ends, except one queued for a process:
// that one only loses the notice of its client leaving.
void vigilar_marcadas(Entorno& e);

// An event of the epoll set for `k`.
void al_evento(Entorno& e, Conexion& k, uint32_t eventos);
// Reads what the client sent and moves the request on.
void leer(Entorno& e, Conexion& k);
// The requests that came after an answered one on a kept connection
// (Entorno::por_seguir) move on, one each; the loop calls it every pass.
void seguir_pendientes(Entorno& e);
// The socket's two addresses (and whether it is HTTPS), read once.
const conexion& direcciones_de(Conexion& k);
// A kept connection waiting for the first byte of its next request.
bool ociosa(const Conexion& k);
// At a limit, a kept connection that waits idle makes room first: the
// oldest, of the address `clave` or of any.  False when there is none.
bool cerrar_ociosa(Entorno& e, const std::string* clave);
// The body begins or resumes after a wait for memory.
void reanudar_cuerpo(Entorno& e, Conexion& k);

// `contado` bytes of the answer are held in memory until it is sent; then
// bytes desde..hasta of `archivo` (`prestado`: lent by the library).
void empezar_a_escribir(Entorno& e, Conexion& k, std::string salida, int archivo = -1, off_t hasta = 0,
                        size_t contado = 0, off_t desde = 0, bool prestado = false);
// What every answer the loop sends leaves behind: its access log line and
// its count by road (`via`), `bytes` of body.
void anotar(Entorno& e, const Conexion& k, Via via, int estado, long bytes);
// An answer composed whole in `salida`: noted, and its writing begun.
void responder_texto(Entorno& e, Conexion& k, Via via, int estado, long bytes, std::string salida);
// A connection leaves the table: what it holds is let go, its address's
// figures follow, and its socket closes (a TLS close_notify first).  The
// iterator after it.
Tabla::iterator cerrar_conexion(Entorno& e, Tabla::iterator it);
// The answer is out: the client's remaining bytes are read and dropped for
// a while.  `de_inmediato`: answered in the pass its request arrived.
void pasar_a_drenaje(Entorno& e, Conexion& k, bool de_inmediato = false);
// One of the host's own answers (408, 413, 503...); `reintento` > 0 adds
// Retry-After.
void responder_con_error(Entorno& e, Conexion& k, int estado, int reintento = 0);

// Releases the answer / the request text and its body's share of memory.
void soltar_salida(Entorno& e, Conexion& k);
void soltar_pedido(Entorno& e, Conexion& k);

// The memory file the loop renders into, made anew when a slow client
// kept the last one; -1 when none can be had.
int memoria_del_bucle(Entorno& e);
// Answers up to this size that cannot be written straight to the socket
// are composed in memory; longer ones go through the memory file.
constexpr size_t kCabeEnMemoria = 64 * 1024;

// The PROXY header a trusted balancer sends first: called with what the first request of `k` has brought so far, before its
// head is examined.  False while a header due is incomplete, and when the
// connection ends here (a malformed or missing header from a balancer, a
// header from any other address: one trace line each; a client over its
// share of connections: 503).  True when the request may go on: a header
// read is taken off the front of the input, its client becomes the
// connection's (access log, address limits), and its admission account
// moves from the balancer's address to the client's.
bool pasar_proxy(Entorno& e, Conexion& k);
// A balancer's header did not come within server.tiempo.espera.
void proxy_vencido(Entorno& e, Conexion& k);
// The client a PROXY header named, in place of the socket's peer, for the
// `conexion` record a CGI program's REMOTE_ADDR and REMOTE_PORT come from.
void cliente_de_proxy(const Conexion& k, conexion* con);

}  // namespace zs
