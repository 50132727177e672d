/*
 * Records the running process's pid in a file and later unlinks it; the two functions share only
 * the path passed in.
 */
#include "archivo_pid.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace zs {

bool escribir_pid(const std::string& ruta, std::string* error) {
    // O_NOFOLLOW fails the open on a final symbolic link, so its target is never truncated.
    int fd = open(ruta.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        *error = "cannot write pid file " + ruta + ": " + strerror(errno);
        return false;
    }
    std::string texto = std::to_string(getpid()) + "\n";
    bool ok = write(fd, texto.data(), texto.size()) == static_cast<ssize_t>(texto.size());
    // Saved before close can overwrite errno.
    int guardado = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        guardado = errno;
    }
    if (!ok) {
        *error = "cannot write pid file " + ruta + ": " + strerror(guardado);
        unlink(ruta.c_str());
    }
    return ok;
}

void borrar_pid(const std::string& ruta) {
    // A file already gone counts as removed.
    if (unlink(ruta.c_str()) != 0 && errno != ENOENT)
        fprintf(stderr, "zodere4-server: cannot remove pid file %s: %s\n", ruta.c_str(), strerror(errno));
}

}  // namespace zs
