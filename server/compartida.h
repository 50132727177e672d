// What the connection loops share, in memory mapped before they fork: each
// client address's connections and module requests, so its limits hold for
// the server as a whole, whichever loop takes its connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zs {

// Connection loops at most (server.procesos.red).
constexpr int kMaxRedes = 16;

struct Compartida;

// Maps room for the figures of `direcciones` addresses at once (rounded up
// to a power of two); null with errno set when it cannot.
Compartida* crear_compartida(size_t direcciones);
void destruir_compartida(Compartida* c);

// The server's connections, one limit for all the loops: a place is taken
// before a connection is accepted and given back when it closes, so the
// loops together never hold more than `tope`, and a loop takes connections
// while the server has room, whatever the others hold.
bool tomar_plaza(Compartida* c, int red, int tope);
void dejar_plaza(Compartida* c, int red);
// A hint, without the lock: room for one more when it was read.
bool hay_plaza(Compartida* c, int tope);

enum class Alta : uint8_t {
    hecha,
    por_tope,   // the address holds `tope` connections already
    sin_sitio,  // the table is full of addresses that hold connections
};

// A connection of `clave` taken by loop `red`; counted only when hecha.
// tope < 0: no limit for the address.  An address new to a full table
// takes the room of those that hold no connection (their module buckets
// only), the least recently used first.
Alta sumar_conexion(Compartida* c, std::string_view clave, int red, int tope);
void restar_conexion(Compartida* c, std::string_view clave, int red);
// Loop `red` ended: the connections and places it held are no longer counted.
void olvidar_red(Compartida* c, int red);

// One module request of `clave`, refilled at `tasa` a second up to as many
// at once; `ahora` in nanoseconds of the monotonic clock, the same in every
// process.  True when it may go, and it is counted.
bool tomar_ficha(Compartida* c, std::string_view clave, double tasa, int64_t ahora);
// Addresses with a full bucket and no connection give their room back.
void barrer_fichas(Compartida* c, double tasa, int64_t ahora);

}  // namespace zs
