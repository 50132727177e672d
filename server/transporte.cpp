// Plain sockets behind the transport interface.
#include "transporte.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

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

// Files go out a piece at a time.  One loop sends them by sendfile: with
// the loop taking turns between connections this moved large files faster
// than copies through a buffer did (about 1.4 times at 10 MiB on loopback).
// Several loops sending the same file at once copy it instead, which
// measured 1.5 times faster there: with sendfile the cores sat idle a third
// of the time.
ssize_t SocketPlano::enviar_archivo(int archivo, off_t* desde, size_t largo) {
    if (copiar_) return copiar_archivo(archivo, desde, largo);
    return sendfile(fd_, archivo, desde, std::min(largo, kTrozo));
}

// Bytes the socket does not take are read again next time: the buffer is
// the process's, shared by its connections, so a slow client holds none.
ssize_t SocketPlano::copiar_archivo(int archivo, off_t* desde, size_t largo) {
    static std::unique_ptr<char[]> tampon(new (std::nothrow) char[kTrozo]);
    if (tampon == nullptr) return sendfile(fd_, archivo, desde, std::min(largo, kTrozo));
    ssize_t leidos;
    do leidos = pread(archivo, tampon.get(), std::min(largo, kTrozo), *desde);
    while (leidos < 0 && errno == EINTR);
    if (leidos <= 0) return leidos;
    ssize_t n = send(fd_, tampon.get(), static_cast<size_t>(leidos), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) *desde += n;
    return n;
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
