// HTTP/2 on a client connection, with libnghttp2 as the codec: frames come
// and go through the connection's transport (so TLS, the deadlines and the
// budgets hold as for HTTP/1.1), and each stream's request becomes a
// connection of its own in the loop's table (Conexion::flujo), framed,
// routed and answered as an HTTP/1.1 request is; the answer it writes goes
// out as the stream's HEADERS and DATA, at the client's flow-control pace.
#pragma once

#include <cstdint>

#include "conexion.h"

namespace zs {

// `k` has turned to HTTP/2 (Etapa::h2): its session begins with what has
// arrived already.  Without memory for it the connection ends.
void abrir_sesion(Entorno& e, Conexion& k);
// An event of the epoll set for an HTTP/2 connection.
void al_evento_h2(Entorno& e, Conexion& k, uint32_t eventos);
// The connections of Entorno::por_atender: their woken streams go on and
// their frames go out.  The loop calls it every pass.
void atender_sesiones(Entorno& e);
// Deadlines: a connection with no stream open ends after
// server.conexion.espera, one that takes nothing of what it is sent after
// server.tiempo.espera.  The streams keep their own.
void revisar_sesion(Entorno& e, Conexion& k);
// A stop or a reload: GOAWAY with the last stream taken; the streams in
// hand are answered, then the connection closes.
void despedir_sesion(Entorno& e, Conexion& k);
// Before the connection leaves the table: its streams end with it.
void cerrar_sesion(Entorno& e, Conexion& k);

}  // namespace zs
