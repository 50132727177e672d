// Plain sockets behind the transport interface.
#include "transporte.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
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
// Copying pays from here on: below, sendfile measured faster even on all
// cores (keep-alive 100 KiB: 3 to 5% more answers).
constexpr size_t kCopiarDesde = 1024 * 1024;

// The buffer files are copied through: the process's, shared by its
// connections, so a slow client holds none (bytes the socket does not take
// are read again next time).  Null when out of memory.
char* tampon_de_copia() {
    static std::unique_ptr<char[]> tampon(new (std::nothrow) char[kTrozo]);
    return tampon.get();
}

ssize_t leer_trozo(int archivo, char* destino, size_t largo, off_t desde) {
    ssize_t leidos;
    do leidos = pread(archivo, destino, std::min(largo, kTrozo), desde);
    while (leidos < 0 && errno == EINTR);
    return leidos;
}

}  // namespace

ssize_t SocketPlano::recibir(void* datos, size_t largo) { return recv(fd_, datos, largo, MSG_DONTWAIT); }

ssize_t SocketPlano::enviar(const void* datos, size_t largo, bool mas) {
    return send(fd_, datos, largo, MSG_NOSIGNAL | MSG_DONTWAIT | (mas ? MSG_MORE : 0));
}

// Files go out a piece at a time.  One loop sends them by sendfile: with
// the loop taking turns between connections this moved large files faster
// than copies through a buffer did (about 1.4 times at 10 MiB on loopback).
// Several loops sending the same large file at once copy it instead, which
// measured 1.5 times faster there at 10 MiB: with sendfile the cores sat
// idle a third of the time.
ssize_t SocketPlano::enviar_archivo(int archivo, off_t* desde, size_t largo) {
    if (copiar_ && largo >= kCopiarDesde) return copiar_archivo(archivo, desde, largo);
    return sendfile(fd_, archivo, desde, std::min(largo, kTrozo));
}

// By sendfile, one piece a turn: a second piece at once on the same socket
// met the client's acknowledgements of the first, taking the socket's lock
// against them (loopback, 16 clients, 10 MiB: 0.84 of lighttpd's answers a
// second with two pieces, 0.89-0.98 with one; with 128 KiB pieces, fewer).
// Copies keep the common turn.
size_t SocketPlano::por_turno() const { return copiar_ ? Transporte::por_turno() : kTrozo; }

ssize_t SocketPlano::copiar_archivo(int archivo, off_t* desde, size_t largo) {
    char* tampon = tampon_de_copia();
    if (tampon == nullptr) return sendfile(fd_, archivo, desde, std::min(largo, kTrozo));
    ssize_t leidos = leer_trozo(archivo, tampon, largo, *desde);
    if (leidos <= 0) return leidos;
    ssize_t n = send(fd_, tampon, static_cast<size_t>(leidos), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) *desde += n;
    return n;
}

// Copying, the head and the body's first piece go in one write: a call
// fewer per answer.  Where the file cannot be read here, the head goes
// alone and the file's own send meets the error.
ssize_t SocketPlano::enviar_cabeza(const void* datos, size_t largo, int archivo, off_t* desde, size_t resto) {
    char* tampon = copiar_ && resto >= kCopiarDesde ? tampon_de_copia() : nullptr;
    ssize_t leidos = tampon != nullptr ? leer_trozo(archivo, tampon, resto, *desde) : -1;
    if (leidos <= 0) return enviar(datos, largo, true);
    iovec piezas[2] = {{const_cast<void*>(datos), largo}, {tampon, static_cast<size_t>(leidos)}};
    msghdr msg{};
    msg.msg_iov = piezas;
    msg.msg_iovlen = 2;
    ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= static_cast<ssize_t>(largo)) return n;
    *desde += n - static_cast<ssize_t>(largo);
    return static_cast<ssize_t>(largo);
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
