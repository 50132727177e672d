// The channel between the loop (or the supervisor of several loops) and the
// host's own processes: the records that travel over a process's socket,
// and the sending and receiving of them with descriptors alongside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "servidor.h"

namespace zs {

// What travels over a process's socket: the request text or the rendered
// answer goes along as a memory file (SCM_RIGHTS), or a short request's
// text right after the Pedido in the same message.
struct Pedido {
    uint64_t id;
    conexion con;                 // the client's address and the local one
    Forma forma;                  // what the connection may do after the answer
    int32_t fd;                   // the connection's descriptor in its loop
    uint32_t en_linea = 0;        // bytes of the request's text in the message; 0: in the file sent first
    int64_t hsts = -1;            // the connection's Conexion::hsts: its answers' Strict-Transport-Security
};
// Requests up to this size go inside the message to their process rather
// than in a memory file of their own: three system calls fewer on each side.
constexpr size_t kPedidoEnLinea = 16 * 1024;
// Contestacion::largo of a process that sent its answer straight to the loop
// that asked (the supervisor of several loops lent it the loop's socket):
// the supervisor only learns the process is free.
constexpr int64_t kALaRed = -1;
struct Contestacion {
    uint64_t id;
    int32_t estado;
    int64_t bytes;                // body size, for the access log
    int64_t largo;                // bytes of the answer file
    int64_t desde;                // with a second descriptor, the body is
    int64_t hasta;                // ...its bytes desde..hasta, after the answer file
    Forma forma;                  // what the answer said of its connection
    uint32_t en_linea = 0;        // bytes of the answer's text in the message; 0: in the answer file
};
// Answers up to this size go inside the message to the loop rather than in
// a memory file: no file to make, fill, send from and release.
constexpr size_t kRespuestaEnLinea = 16 * 1024;

// Between a connection loop and the supervisor of several loops.  A request
// for a process goes up with its text as a memory file; what comes down is
// the process's answer with its files, or `rechazo`, the status the loop
// answers itself (502: the process ended; 503: no room in its queue).
struct Subida {
    uint64_t id;                  // the connection's, in its loop
    int32_t fd;
    int32_t modulo;               // -1: a CGI worker
    Pedido pedido;
};
struct Bajada {
    uint64_t id;
    int32_t fd;
    int32_t modulo;
    int32_t rechazo;              // 0: `r` is the answer
    Contestacion r;
};
// Subida::modulo: the client left while its request waited: it leaves the
// queue and its program never runs.  As Bajada::rechazo: it did.
constexpr int32_t kRetirada = -2;
// Subida::modulo: the loop took the settings read again at SIGHUP (id 0)
// or refused them (id 1).  As
// Bajada::rechazo: take these, the settings the supervisor read and checked,
// in the memory file sent along (configuracion.h, guardar_ajustes).
constexpr int32_t kRecargada = -3;

// `texto` at the end of the memory file `memoria` (a request's or an
// answer's text that travels); false when it could not go in whole, or
// there was none.
bool escribir_en(int memoria, const std::string& texto);
// `fd` made non-blocking; false when its flags could not be set.
bool sin_espera(int fd);
// Sends `datos` with the descriptors `fd` and `otro` that are not -1, in
// that order, over `canal`; false when it did not go.
bool enviar_con_fd(int canal, const void* datos, size_t largo, int fd, int otro = -1);
// The same with `texto` right after `datos` in the one message.
bool enviar_con_texto(int canal, const void* datos, size_t largo, std::string_view texto, int fd, int otro = -1);
// Receives one message, and in *fd (and *otro) the descriptors it carried
// (or -1); any more are closed.  Returns the message size, 0 at end of
// input, -1 on error.
ssize_t recibir_con_fd(int canal, void* datos, size_t largo, int* fd, int* otro = nullptr);

}  // namespace zs
