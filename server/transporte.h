// The transport of one client connection: every read, write, file send and
// shutdown of a client's socket goes through it.  Plain sockets here; the
// calls keep the system calls' meaning (a count, or -1 with errno), so a
// second kind of transport fits behind the same few functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace zs {

class Transporte {
public:
    virtual ~Transporte() = default;
    // As recv without waiting: bytes read, 0 at the client's end of input,
    // -1 with errno (EAGAIN: nothing more for now).
    virtual ssize_t recibir(void* datos, size_t largo) = 0;
    // A read shorter than asked took all the client had sent.  Where it
    // may not have, only EAGAIN or nada_por_leer says so.
    virtual bool corta_es_todo() const { return true; }
    // Asked before a close: nothing the client sent is left unread (false
    // when that is not known).
    virtual bool nada_por_leer() { return false; }
    // As send without waiting and without SIGPIPE; `mas`: more of the
    // answer follows at once, so a short last piece may wait for it.
    virtual ssize_t enviar(const void* datos, size_t largo, bool mas) = 0;
    // Up to `largo` bytes of `archivo` from *desde, which moves on, as
    // sendfile: 0 when the file ended early.
    virtual ssize_t enviar_archivo(int archivo, off_t* desde, size_t largo) = 0;
    // What one connection sends of a file before the loop turns to the
    // others.  Pushing all a socket takes (several MiB on a fast link) made
    // every client's stream wait on one; measured best between 512 KiB and
    // 1 MiB (plain sockets take less: SocketPlano).
    virtual size_t por_turno() const { return 512 * 1024; }
    // The head of an answer whose body follows from `archivo` (`resto`
    // bytes from *desde): as enviar, the count being the head's; a
    // transport may send the body's start in the same call, moving *desde.
    virtual ssize_t enviar_cabeza(const void* datos, size_t largo, int archivo, off_t* desde, size_t resto) {
        (void)archivo, (void)desde, (void)resto;
        return enviar(datos, largo, true);
    }
    // Our side is done: the client sees the end of the answer.  False when
    // the connection is gone.
    virtual bool cerrar_escritura() = 0;
    // What was written leaves now instead of waiting to fill a segment.
    virtual void empujar() = 0;
    // True when `largo` bytes fit what the connection takes at once, so an
    // answer written there never waits.
    virtual bool cabe(size_t largo) = 0;
    // The descriptor the library's writer may write an answer straight to,
    // sparing the copy through the loop's memory file; -1 when the bytes
    // must go through this interface.
    virtual int directo() = 0;
    // A TLS handshake waits for room to write: watched for EPOLLOUT too
    // while the request is read.
    virtual bool quiere_escribir() const { return false; }
    // The connection is encrypted (HTTPS).
    virtual bool seguro() const { return false; }
    // On a kept connection, the next bytes written start a new answer.
    virtual void nueva_respuesta() {}
    // Bytes of the client's already taken off the socket and held here, which
    // the socket's readiness does not show: read them without waiting.
    virtual bool pendiente() const { return false; }
    // The client chose HTTP/2 in the handshake (ALPN h2).
    virtual bool h2() const { return false; }
    // A transport that cuts what it is given into records (TLS) gathers
    // the records of one call into one write, so bytes it took may wait in
    // it for room in the socket.  vaciar sends them: true when nothing
    // waits any more; false with errno EAGAIN while the socket takes no
    // more, or with another errno when the connection is gone.  Every call
    // to send sends what waits first.
    virtual bool vaciar() { return true; }
    // A transport that is no socket watches for the connection itself: it
    // takes the events the connection waits for (epoll's) and wakes it when
    // one comes.  False for a socket, which the loop's epoll set watches.
    virtual bool vigilar_propio(uint32_t eventos) {
        (void)eventos;
        return false;
    }
};

// A plain TCP socket, not owned: the loop closes it.  `copiar`: files go
// out copied through a buffer instead of by sendfile.
class SocketPlano final : public Transporte {
public:
    explicit SocketPlano(int fd, bool copiar = false) : fd_(fd), copiar_(copiar) {}
    ssize_t recibir(void* datos, size_t largo) override;
    ssize_t enviar(const void* datos, size_t largo, bool mas) override;
    ssize_t enviar_archivo(int archivo, off_t* desde, size_t largo) override;
    size_t por_turno() const override;
    ssize_t enviar_cabeza(const void* datos, size_t largo, int archivo, off_t* desde, size_t resto) override;
    bool cerrar_escritura() override;
    void empujar() override;
    bool cabe(size_t largo) override;
    int directo() override { return fd_; }

private:
    ssize_t copiar_archivo(int archivo, off_t* desde, size_t largo);
    int fd_;
    bool copiar_;
};

}  // namespace zs
