// Where a connection comes from: lists of addresses and ranges from the
// settings, and the PROXY header a trusted balancer puts in front of a
// connection, whose client address then stands for the connection's own.
#pragma once

#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

#include "conexion.h"
#include "servidor.h"

namespace zs {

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

// What a new connection from `d` owes of a PROXY header: balancers are
// trusted on the plain port only (on the TLS port a header would have to be
// read before the handshake, which the transport does not do).
Proxy proxy_de(const Ajustes& a, const sockaddr_storage& d, bool tls);

// Called with what the first request of `k` has brought so far, before its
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
