// Plain sockets behind the transport interface.
#include "transporte.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace zs {
namespace {

// Answers up to this size always fit the send buffer of a fresh socket.
constexpr size_t kCabeSiempre = 4096;
constexpr size_t kTrozo = 256 * 1024;

}  // namespace

ssize_t SocketPlano::recibir(void* datos, size_t largo) { return recv(fd_, datos, largo, MSG_DONTWAIT); }

ssize_t SocketPlano::enviar(const void* datos, size_t largo, bool mas) {
    return send(fd_, datos, largo, MSG_NOSIGNAL | MSG_DONTWAIT | (mas ? MSG_MORE : 0));
}

// Files go out by sendfile, a piece at a time: with the loop taking turns
// between connections this moved large files faster than copies through
// a buffer did (about 1.4 times at 10 MiB on loopback).
ssize_t SocketPlano::enviar_archivo(int archivo, off_t* desde, size_t largo) {
    return sendfile(fd_, archivo, desde, std::min(largo, kTrozo));
}

bool SocketPlano::cerrar_escritura() { return shutdown(fd_, SHUT_WR) == 0; }

// Connections are corked (answers go out with their close).  Once
// uncorked, small writes leave at once too: an answer must not wait for
// the client's acknowledgement of the one before.
void SocketPlano::empujar() {
    int no = 0, si = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &no, sizeof no);
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &si, sizeof si);
}

bool SocketPlano::cabe(size_t largo) {
    if (largo <= kCabeSiempre) return true;
    int espacio = 0;
    socklen_t l = sizeof espacio;
    // Half the buffer: the kernel counts its own overhead against it.
    return getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &espacio, &l) == 0 && largo <= static_cast<size_t>(espacio) / 2;
}

}  // namespace zs
