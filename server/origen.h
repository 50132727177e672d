// Where a connection comes from: lists of addresses and ranges from the
// settings, and whether a connection owes the PROXY header a trusted
// balancer puts in front of it (read by the connection: conexion.h).
#pragma once

#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

#include "servidor.h"

namespace zs {

// What a connection owes of a PROXY header: none; one is due
// (a trusted balancer's); one must not come (any other address, while
// balancers are trusted); one was read and the connection's `cliente` is its
// address.
enum class Proxy : uint8_t { no, debida, prohibida, leida };

// A blank-separated list of numeric addresses and CIDR ranges
// ("127.0.0.1 ::1 10.0.0.0/8 fd00::/8").  False, with the first entry that
// is neither in *malo, when the list has one; `redes` is then untouched.
bool leer_redes(std::string_view texto, std::vector<Red>* redes, std::string* malo);
// True when the address `d` (IPv4, IPv6, or IPv4 mapped into IPv6) is in
// one of `redes`.
bool en_redes(const std::vector<Red>& redes, const sockaddr_storage& d);
// The same for a numeric address written as text; false for one that does
// not parse.
bool en_redes(const std::vector<Red>& redes, const std::string& texto);

// Reads server.proxy.desde, server.estado and server.estado.desde into `a`;
// each bad value is one problem in `r`.
void leer_ajustes_de_origen(clave_valor* param, Ajustes* a, Revision* r);

// A numeric address written as text, as a socket address; false for one
// that does not parse.
bool direccion_de(const std::string& texto, sockaddr_storage* d);

// What a new connection from `d` owes of a PROXY header: balancers are
// trusted on the plain port only (on the TLS port a header would have to be
// read before the handshake, which the transport does not do).
Proxy proxy_de(const Ajustes& a, const sockaddr_storage& d, bool tls);

}  // namespace zs
