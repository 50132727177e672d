/* Preloaded into the server under test: every write to a TCP socket takes
 * at most ENVIOS_CORTOS bytes (default 4093), as a full send buffer does,
 * so the server's handling of short writes is exercised on every answer.
 * Unix sockets (the server's own channels) are left as they are. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

static size_t tope(void) {
    static size_t t;
    if (t == 0) {
        const char* v = getenv("ENVIOS_CORTOS");
        t = v != NULL && atol(v) > 0 ? (size_t)atol(v) : 4093;
    }
    return t;
}

static int es_tcp(int fd) {
    struct sockaddr_storage dir;
    socklen_t largo = sizeof dir;
    if (getsockname(fd, (struct sockaddr*)&dir, &largo) != 0) return 0;
    return dir.ss_family == AF_INET || dir.ss_family == AF_INET6;
}

/* The first pieces of `v` that add up to at most the cap, the last one cut. */
static int recortar(const struct iovec* v, int n, struct iovec* fuera) {
    size_t resto = tope();
    int i = 0;
    for (; i < n && i < 64 && resto > 0; ++i) {
        fuera[i] = v[i];
        if (fuera[i].iov_len > resto) fuera[i].iov_len = resto;
        resto -= fuera[i].iov_len;
    }
    return i;
}

ssize_t send(int fd, const void* datos, size_t largo, int flags) {
    static ssize_t (*real)(int, const void*, size_t, int);
    if (real == NULL) real = (ssize_t (*)(int, const void*, size_t, int))dlsym(RTLD_NEXT, "send");
    if (largo > tope() && es_tcp(fd)) largo = tope();
    return real(fd, datos, largo, flags);
}

ssize_t write(int fd, const void* datos, size_t largo) {
    static ssize_t (*real)(int, const void*, size_t);
    if (real == NULL) real = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    if (largo > tope() && es_tcp(fd)) largo = tope();
    return real(fd, datos, largo);
}

ssize_t writev(int fd, const struct iovec* v, int n) {
    static ssize_t (*real)(int, const struct iovec*, int);
    if (real == NULL) real = (ssize_t (*)(int, const struct iovec*, int))dlsym(RTLD_NEXT, "writev");
    struct iovec corto[64];
    if (n > 0 && es_tcp(fd)) return real(fd, corto, recortar(v, n, corto));
    return real(fd, v, n);
}

ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
    static ssize_t (*real)(int, const struct msghdr*, int);
    if (real == NULL) real = (ssize_t (*)(int, const struct msghdr*, int))dlsym(RTLD_NEXT, "sendmsg");
    if (msg->msg_iovlen == 0 || !es_tcp(fd)) return real(fd, msg, flags);
    struct iovec corto[64];
    struct msghdr m = *msg;
    m.msg_iov = corto;
    m.msg_iovlen = (size_t)recortar(msg->msg_iov, (int)msg->msg_iovlen, corto);
    return real(fd, &m, flags);
}

ssize_t sendfile(int fuera, int dentro, off_t* desde, size_t largo) {
    static ssize_t (*real)(int, int, off_t*, size_t);
    if (real == NULL) real = (ssize_t (*)(int, int, off_t*, size_t))dlsym(RTLD_NEXT, "sendfile");
    if (largo > tope() && es_tcp(fuera)) largo = tope();
    return real(fuera, dentro, desde, largo);
}

ssize_t sendfile64(int fuera, int dentro, off_t* desde, size_t largo) { return sendfile(fuera, dentro, desde, largo); }
