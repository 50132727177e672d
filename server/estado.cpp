// The loop's counters, for the status page.
#include "estado.h"

namespace zs {

// Adds each answered request to its road's totals: status count, body bytes and duration
// histogram.
Contadores g_estado;

void contar_peticion(Via via, int estado, long bytes, Reloj::duration duracion) {
    auto v = static_cast<size_t>(via);
    if (estado >= 0 && estado < 600) ++g_estado.peticiones[v][estado];
    if (bytes > 0) g_estado.bytes[v] += static_cast<uint64_t>(bytes);
    double segundos = std::chrono::duration<double>(duracion).count();
    if (segundos < 0) segundos = 0;
    int i = 0;
    while (i < kNumCubetas && segundos > kCubetas[i]) ++i;
    // A bound belongs to its own bucket: 0.004 s stops at 1, 31 s reaches 13, the last.
    ++g_estado.duraciones[v][i];
    g_estado.suma_duraciones[v] += segundos;
}

}  // namespace zs
