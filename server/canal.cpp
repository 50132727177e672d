// The channel between the loop (or the supervisor of several loops) and the
// host's worker processes: descriptors passed along with a message, and the
// memory files the request and answer texts travel in.
#include "canal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zs {

// `texto` at the memory file's end; false when it could not go in whole.
bool escribir_en(int memoria, const std::string& texto) {
    for (size_t hecho = 0; hecho < texto.size();) {
        ssize_t n = write(memoria, texto.data() + hecho, texto.size() - hecho);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        hecho += static_cast<size_t>(n);
    }
    return !texto.empty();
}

bool enviar_con_fd(int canal, const void* datos, size_t largo, int fd, int otro) {
    return enviar_con_texto(canal, datos, largo, {}, fd, otro);
}

bool enviar_con_texto(int canal, const void* datos, size_t largo, std::string_view texto, int fd, int otro) {
    iovec v[2] = {{const_cast<void*>(datos), largo}, {const_cast<char*>(texto.data()), texto.size()}};
    msghdr msg{};
    msg.msg_iov = v;
    msg.msg_iovlen = texto.empty() ? 1 : 2;
    // Those given, in order: `otro` alone goes first when `fd` is -1.
    int fds[2];
    size_t cuantos = 0;
    for (int d : {fd, otro})
        if (d >= 0) fds[cuantos++] = d;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)];
    if (cuantos > 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(cuantos * sizeof(int));
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(cuantos * sizeof(int));
        memcpy(CMSG_DATA(cm), fds, cuantos * sizeof(int));
    }
    ssize_t n;
    do n = sendmsg(canal, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(largo + texto.size());
}

ssize_t recibir_con_fd(int canal, void* datos, size_t largo, int* fd, int* otro) {
    *fd = -1;
    if (otro != nullptr) *otro = -1;
    iovec v{datos, largo};
    msghdr msg{};
    msg.msg_iov = &v;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(canal, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) return -1;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS || cm->cmsg_len < CMSG_LEN(sizeof(int)))
            continue;
        // Those the caller asked for are kept; any more are closed.
        size_t cuantos = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < cuantos; ++i) {
            int recibido;
            memcpy(&recibido, CMSG_DATA(cm) + i * sizeof(int), sizeof recibido);
            if (*fd < 0) *fd = recibido;
            else if (otro != nullptr && *otro < 0) *otro = recibido;
            else close(recibido);
        }
    }
    return n;
}

bool sin_espera(int fd) {
    int banderas = fcntl(fd, F_GETFL);
    return banderas >= 0 && fcntl(fd, F_SETFL, banderas | O_NONBLOCK) == 0;
}

}  // namespace zs
