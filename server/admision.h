// Admission: what the requests of all clients may hold at once.  The memory
// budget of answers and bodies, each address's share of it, the connections
// one address may keep open and its module requests a second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unordered_map>

#include "servidor.h"

namespace zs {

// The limits, from the settings; a reload replaces them (then recontar).
struct Cupos {
    int max_conexiones = 0;       // of the whole server, every loop together
    size_t max_memoria = 0;       // bytes of answers and bodies held at once
    size_t max_memoria_ip = 0;    // ...by one address
    int max_conexiones_ip = 0;
    int limite_modulos = 0;       // module requests a second from one address; 0: no limit
};
Cupos cupos_de(const Ajustes& a);

// What one client address holds at once.  Kept while any of its connections
// is open.
struct Cliente {
    int conexiones = 0;
    int flujos = 0;               // HTTP/2 streams open, which are no connections of its
    size_t respuestas = 0;        // bytes of its answers held, not yet sent
    size_t cuerpos = 0;           // bytes of its request bodies held
    std::set<uint64_t> en_curso;  // its bodies being read, by connection id: the oldest first
};

// A connection waiting for its turn, by descriptor and id: the id tells a
// reused descriptor from the connection that waited.
struct Turno {
    int fd;
    uint64_t id;
    // Of another process's connection (the supervisor of several loops):
    // the loop's number and which of its lives; -1: this process's own.
    int red = -1;
    uint32_t vida = 0;
};

// What one connection holds against the budget and its address's share.
struct Cuenta {
    uint64_t id = 0;
    std::string clave;            // the address its figures are kept under: an IPv6 client by its /64
    Cliente* quien = nullptr;     // borrowed from Admision::clientes, which keeps it while the connection is open
    size_t respuesta = 0;         // bytes of its answer held, until sent
    size_t cuerpo = 0;            // bytes of its request's body held, until handed over
    bool en_curso = false;        // its body is being read, or waits with part of it read
    bool plaza = false;           // holds one of the server's places (several loops), given back by despedir
    bool flujo = false;           // an HTTP/2 stream's: no connection of its address
};

// Module requests left to one client address: refilled at
// limite_modulos a second, up to that many at once.
struct Cubeta {
    double fichas;
    Reloj::time_point cuando;
};

struct Compartida;

struct Admision {
    Cupos cupos;
    // With several loops, connections and module requests by address are
    // counted there, for the server as a whole; null: here alone.
    Compartida* compartida = nullptr;
    int red = 0;                    // this loop's number in it
    // Each address counts up to its share only: what it holds past that
    // (answers already on their way when it got there, its oldest body)
    // stalls nobody else.
    size_t memoria = 0;             // bytes of answers held, not yet sent
    size_t ocupada = 0;             // ...and of request bodies held or being read
    std::set<uint64_t> en_curso;    // bodies being read, by connection id: the oldest first
    std::deque<Turno> por_cuerpo;   // heads whose body waits for memory
    std::deque<Turno> por_memoria;  // whole requests not yet handed to the library
    std::unordered_map<std::string, Cliente> clientes;  // by Cuenta::clave
    std::unordered_map<std::string, Cubeta> cubetas;    // module requests by Cuenta::clave
    Reloj::time_point barrido_cubetas;
};

// Room for a connection about to be accepted, under server.max.conexiones
// for the whole server: with several loops a place is taken for it in what
// they share (tomar_plaza: false when there is none), which the connection
// holds in its Cuenta once admitted, or dejar_plaza gives back; a loop
// alone counts `propias`, its own connections.
bool hay_plaza(const Admision& ad, size_t propias);
bool tomar_plaza(Admision& ad, size_t propias);
void dejar_plaza(Admision& ad);

enum class Admitida : uint8_t {
    si,
    por_direccion,  // the address holds its share of connections already
    sin_sitio,      // the shared table of addresses is full of connections
};

// A new connection from `clave` (clave_de_cliente): nothing counted unless
// si; then *cuenta is its account, holding nothing yet.  `sin_tope`: a
// trusted balancer's connection, counted but never refused (its client's
// own share is taken once its PROXY header is read).
Admitida admitir(Admision& ad, std::string clave, uint64_t id, Cuenta* cuenta, bool sin_tope = false);
// A stream of the HTTP/2 connection whose account is `de`: an account of
// its own under the same address, which holds memory but no connection.
void admitir_flujo(Admision& ad, const Cuenta& de, uint64_t id, Cuenta* cuenta);
// The connection closes: what it held must have been let go (retener 0, 0);
// its place goes back.
void despedir(Admision& ad, const Cuenta& cuenta);

// The bytes the connection holds become `respuesta` of its answer and
// `cuerpo` of its request; its address's figures and the totals follow.
void retener(Admision& ad, Cuenta& cuenta, size_t respuesta, size_t cuerpo);
// The totals again, after a reload changed the share.
void recontar(Admision& ad);

// Its body is read from now on / no more (finished, answered or dropped).
void en_curso(Admision& ad, Cuenta& cuenta);
void fuera_de_curso(Admision& ad, Cuenta& cuenta);

// A whole request goes on while the answers held leave room, in the budget
// and in its address's share.  Bodies do not count here: handing a request
// over frees its body, so the two can never wait for each other.
bool memoria_libre(const Admision& ad, const Cuenta& cuenta);
// Bodies share the budget of answers: while the two fill it, or fill the
// share of its address, a body is not begun.
bool cabe_cuerpo(const Admision& ad, const Cuenta& cuenta);
// A body begun is read on while there is room; past its address's share
// only the oldest of that address goes on, and past the budget only the
// oldest of all, so bodies read in part can never hold the memory each
// waits for.
bool sigue_cuerpo(const Admision& ad, const Cuenta& cuenta);

// Every module call may hash a password or worse: one client address gets
// limite_modulos of them a second, and a burst of as many.  True when this
// one may go, and it is counted.
bool cabe_en_limite(Admision& ad, const std::string& clave, Reloj::time_point ahora);
// Drops full buckets, every ten seconds.
void barrer_cubetas(Admision& ad, Reloj::time_point ahora);

// The client's address as text, for the access log.
std::string texto_cliente(const sockaddr_storage& d);
// The key of a client's figures (connections, module requests, memory): its
// address, but an IPv6 one by its /64, which one holder is given whole.
std::string clave_de_cliente(const sockaddr_storage& d, const std::string& texto);

}  // namespace zs
