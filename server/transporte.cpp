// Plain sockets behind the transport interface.
#include "transporte.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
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

ssize_t SocketPlano::enviar(const void* datos, size_t largo) {
    return send(fd_, datos, largo, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Files go out copied, a large piece at a time: on fast links (loopback
// above all) that moves a large file a sixth to a third faster than
// sendfile, which lends the file's pages to the socket one by one.  What the
// socket did not take is read again next time.
ssize_t SocketPlano::enviar_archivo(int archivo, off_t* desde, size_t largo) {
    static char trozo[kTrozo];  // the loop's one thread sends one piece at a time
    ssize_t leido = pread(archivo, trozo, std::min(largo, sizeof trozo), *desde);
    if (leido <= 0) return leido;
    ssize_t n = send(fd_, trozo, static_cast<size_t>(leido), MSG_NOSIGNAL | MSG_DONTWAIT);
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
