// The PROXY protocol header a trusted load balancer puts in front of a
// connection's bytes (versions 1 and 2): the client's own address and
// port, which the balancer saw and the server cannot.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zs {

struct CabeceraProxy {
    enum class Estado { incompleta, mala, lista };
    Estado estado = Estado::incompleta;
    size_t largo = 0;      // bytes of the header, when lista; the request follows them
    bool local = false;    // the balancer's own connection (a health check): no client address
    std::string cliente;   // numeric address of the client, when lista and not local
    int puerto = 0;        // ...and its port
};

// Reads a header at the start of `recibido`, the bytes received so far.
// incompleta while what arrived is a prefix of a header that may still be
// valid; mala as soon as it cannot be one.  Never reads past `recibido`.
// Addresses of families other than TCP over IPv4 and IPv6, in a version 1
// UNKNOWN line or a version 2 header, count as local: the connection's own
// address stands.
CabeceraProxy leer_proxy(std::string_view recibido);

// The longest a header may be before its end must have come: a version 1
// line is at most 107 bytes; a version 2 header is told by its own length,
// bounded here to what a client address needs with room for extensions.
constexpr size_t kMaxCabeceraProxy = 16 + 536;

}  // namespace zs
