// Start-up helpers: default settings path and the held start-up trace.
#include "arranque.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string_view>

namespace zs {

// Picks the default settings by comparing the resolved paths of the running program and the built
// one, and holds early standard output by pointing descriptor 1 at a memfd. devolver() puts the
// saved descriptor back, and volcar() then copies the memfd to whatever descriptor 1 is by that
// time.
std::string ajustes_por_defecto() {
    char* propio = realpath("/proc/self/exe", nullptr);
    char* construido = realpath(ZODERE4_SERVIDOR_CONSTRUIDO, nullptr);
    bool en_arbol = propio != nullptr && construido != nullptr && std::string_view(propio) == construido;
    free(propio);
    free(construido);
    return en_arbol ? ZODERE4_SITIO_DEFECTO : ZODERE4_AJUSTES_INSTALADOS;
}

SalidaRetenida::SalidaRetenida() {
    // Text already buffered belongs to the original output, so it leaves before descriptor 1
    // changes.
    fflush(stdout);
    memoria_ = memfd_create("traza-inicial", MFD_CLOEXEC);
    if (memoria_ < 0) return;
    guardada_ = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (guardada_ < 0 || dup2(memoria_, 1) != 1) {
        if (guardada_ >= 0) close(guardada_);
        close(memoria_);
        guardada_ = memoria_ = -1;
    }
}

SalidaRetenida::~SalidaRetenida() {
    devolver();
    if (memoria_ >= 0) close(memoria_);
}

void SalidaRetenida::devolver() {
    if (guardada_ < 0) return;
    // Flushed while descriptor 1 is still the memfd, or buffered text would escape to the original
    // output.
    fflush(stdout);
    int r;
    do r = dup2(guardada_, 1);
    while (r < 0 && errno == EINTR);
    close(guardada_);
    guardada_ = -1;
}

void SalidaRetenida::volcar() {
    devolver();
    if (memoria_ < 0) return;
    fflush(stdout);
    char bloque[4096];
    ssize_t n;
    off_t desde = 0;
    // Writing left the shared file offset at the end, so pread reads from its own, starting at 0.
    while ((n = pread(memoria_, bloque, sizeof bloque, desde)) > 0) {
        desde += n;
        // A short write goes on where it stopped: 1000 of 4096 bytes taken leaves 3096.
        for (ssize_t hecho = 0; hecho < n;) {
            ssize_t w = write(1, bloque + hecho, static_cast<size_t>(n - hecho));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                close(memoria_);
                memoria_ = -1;
                return;  // a trace that cannot be written is lost, as the library's own would be
            }
            hecho += w;
        }
    }
    close(memoria_);
    memoria_ = -1;
}

}  // namespace zs
