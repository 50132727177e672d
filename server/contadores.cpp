// The loop's counters, for the status page.
#include "contadores.h"

namespace zs {

Contadores g_contadores;

void contar_peticion(Via via, int estado, long bytes, Reloj::duration duracion) {
    auto v = static_cast<size_t>(via);
    // A status outside 0 to 599 has no cell here, yet its bytes and duration still count.
    if (estado >= 0 && estado < 600) ++g_contadores.peticiones[v][estado];
    if (bytes > 0) g_contadores.bytes[v] += static_cast<uint64_t>(bytes);
    double segundos = std::chrono::duration<double>(duracion).count();
    if (segundos < 0) segundos = 0;
    // 0.003 s passes 0.001 and stops at index 1; 40 s passes all 13 bounds and lands in the extra
    // cell, index 13.
    int i = 0;
    while (i < kNumCubetas && segundos > kCubetas[i]) ++i;
    ++g_contadores.duraciones[v][i];
    g_contadores.suma_duraciones[v] += segundos;
}

}  // namespace zs
