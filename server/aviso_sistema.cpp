// The service manager's notification protocol: one datagram of
// "KEY=value" lines to the Unix socket named by NOTIFY_SOCKET (a leading
// '@' is an abstract name).  A few lines of its own rather than a library.
#include "aviso_sistema.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zs {
namespace {

sockaddr_un g_destino{};
socklen_t g_largo = 0;     // 0: nobody to tell
pid_t g_dueno = -1;        // the process that took the socket

void enviar(const std::string& texto) {
    if (g_largo == 0 || getpid() != g_dueno) return;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // Telling is a courtesy: a manager that is gone must not stop the serving.
    ssize_t r = sendto(fd, texto.data(), texto.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&g_destino),
                       g_largo);
    (void)r;
    close(fd);
}

// STATUS= is one line.
std::string una_linea(std::string s) {
    for (char& c : s)
        if (c == '\n') c = ' ';
    return s;
}

}  // namespace

void tomar_aviso_sistema() {
    const char* ruta = getenv("NOTIFY_SOCKET");
    if (ruta != nullptr) {
        size_t n = strlen(ruta);
        if ((ruta[0] == '/' || ruta[0] == '@') && n >= 2 && n < sizeof g_destino.sun_path) {
            g_destino.sun_family = AF_UNIX;
            memcpy(g_destino.sun_path, ruta, n);
            if (ruta[0] == '@') g_destino.sun_path[0] = '\0';
            // An abstract name is its bytes exactly; a path ends in its zero.
            g_largo = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (ruta[0] == '/' ? 1 : 0));
            g_dueno = getpid();
        }
    }
    unsetenv("NOTIFY_SOCKET");
}

void avisar_listo(const std::string& estado) { enviar("READY=1\nSTATUS=" + una_linea(estado)); }

void avisar_recargando() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    long long usec = static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
    enviar("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void avisar_recargado(const std::string& estado) { enviar("READY=1\nSTATUS=" + una_linea(estado)); }

void avisar_parando() { enviar("STOPPING=1"); }

}  // namespace zs
