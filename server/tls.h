// HTTPS at the host: the OpenSSL context built from the settings, its
// checks and its reload, and the connection transport that speaks TLS.
// Nothing of OpenSSL shows outside tls.cpp.
#pragma once

#include <memory>
#include <string>

#include "servidor.h"
#include "transporte.h"

namespace zs {

// The checks of start-up and -t for the TLS settings (a->tls_puerto set):
// the certificate chain and the key are read and must match, the cipher
// list must name something; a key file others can read is a warning.
// Nothing is kept.
void revisar_tls(const Ajustes& a, Revision* r);

// Builds the context the next handshakes use from `a` and puts it in
// force.  False with a one-line *error, and the context in force (if any)
// stays.  The first call also draws the session ticket key, which every
// later context keeps, so tickets survive a reload.
bool cargar_tls(const Ajustes& a, std::string* error);
// Releases the context in force, at the end.
void soltar_tls();

// A transport over the accepted socket `fd` for the context in force;
// `cliente` names the peer in the trace.  Null when no memory could be had.
// It only moves bytes: what an answer says (Strict-Transport-Security
// among it) is the composer's (atender.h).
std::unique_ptr<Transporte> transporte_tls(int fd, const std::string& cliente);

// Where server.tls.redirigir sends a request of the plain port: the same
// path and query on https:// at the request's host and `puerto_tls`.
std::string destino_https(const Ajustes& a, const peticion* pet);

}  // namespace zs
