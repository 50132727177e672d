// The shared status figures: one place per loop and one for the supervisor,
// each written by its one process under a sequence count (odd while it
// writes), read by any loop that answers the status page.
#include "tablero.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <sys/mman.h>

#include "compartida.h"
#include "procesos.h"

namespace zs {

namespace {

constexpr size_t kModulos = 32;   // modules counted on the page; more are left out
// A stored name keeps at most 63 bytes, as the last byte is left for the terminating zero.
constexpr size_t kNombre = 64;

// Both kinds of place use this entry: a loop fills `n` and leaves `cola` alone, the supervisor
// fills `cola` and leaves `n` alone.
struct Nombrado {
    char nombre[kNombre];
    PorModulo n;
    uint64_t cola;
};

// Everything lies inside the struct in fixed arrays, because leer copies it byte by byte and a
// pointer into one process's heap would mean nothing in another.
struct Lugar {
    std::atomic<uint32_t> secuencia;
    Cifras cifras;
    uint64_t abiertas, presupuesto, memoria, ocupada;
    uint32_t modulos;
    Nombrado modulo[kModulos];
};

struct DeProcesos {
    std::atomic<uint32_t> secuencia;
    uint64_t trabajadores, ocupados, cola_cgi, reemplazos_cgi, reemplazos_modulo;
    uint32_t modulos;
    Nombrado modulo[kModulos];
};

void poner_nombre(Nombrado& n, const std::string& nombre) {
    // Clearing first wipes the tail of a longer earlier name and supplies the terminating zero
    // that readers rely on.
    memset(n.nombre, 0, kNombre);
    memcpy(n.nombre, nombre.data(), std::min(nombre.size(), kNombre - 1));
}

// The writer: the count odd while the place changes.
template <typename F>
void escribir(std::atomic<uint32_t>& secuencia, F&& f) {
    // The fence after this increment keeps the figures from becoming visible before the odd count.
    // Each place has a single writer; two at once could make the count even in the middle of a
    // write.
    secuencia.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    f();
    // Release order: a reader that sees this even count also sees the figures written before it.
    secuencia.fetch_add(1, std::memory_order_release);
}

// A reader's copy of a place its writer did not change meanwhile; after
// some tries, what there is (a writer killed halfway leaves the count odd).
template <typename T>
void leer(const T& lugar, T* copia) {
    for (int intento = 0; intento < 1000; ++intento) {
        uint32_t antes = lugar.secuencia.load(std::memory_order_acquire);
        // A write is under way; this uses up one of the tries.
        if (antes & 1) continue;
        memcpy(static_cast<void*>(copia), static_cast<const void*>(&lugar), sizeof lugar);
        std::atomic_thread_fence(std::memory_order_acquire);
        // With 6 read before the copy, 6 again means nothing was written meanwhile; 7 or 8 means
        // the copy may mix two states, so it is taken again.
        if (lugar.secuencia.load(std::memory_order_relaxed) == antes) return;
    }
    // This copy may be torn, which is why the callers cap `modulos` at kModulos before they index
    // with it.
    memcpy(static_cast<void*>(copia), static_cast<const void*>(&lugar), sizeof lugar);
}

// N is deduced from both arrays, so arrays of different lengths do not compile.
template <size_t N, typename A>
void sumar_arreglo(A (&a)[N], const A (&b)[N]) {
    for (size_t i = 0; i < N; ++i) a[i] += b[i];
}

// Adds field by field: a figure added to Cifras must be added here too, or the totals leave it
// out.
void sumar_cifras(Cifras& a, const Cifras& b) {
    for (int v = 0; v < kVias; ++v) {
        sumar_arreglo(a.peticiones[v], b.peticiones[v]);
        sumar_arreglo(a.duraciones[v], b.duraciones[v]);
    }
    sumar_arreglo(a.bytes, b.bytes);
    sumar_arreglo(a.por_protocolo, b.por_protocolo);
    sumar_arreglo(a.suma_duraciones, b.suma_duraciones);
    a.aceptadas += b.aceptadas;
    a.pausas_por_limite += b.pausas_por_limite;
    a.rechazos_por_direccion += b.rechazos_por_direccion;
    a.rechazos_por_tabla += b.rechazos_por_tabla;
    a.rechazos_por_memoria += b.rechazos_por_memoria;
    a.proxy_rechazadas += b.proxy_rechazadas;
    a.cgi_ejecuciones += b.cgi_ejecuciones;
    a.cgi_vencidas += b.cgi_vencidas;
    a.cgi_502 += b.cgi_502;
}

}  // namespace

struct Tablero {
    Lugar redes[kMaxRedes];
    DeProcesos procesos;
};

// The mapping is anonymous and shared, so only processes forked after this call reach the same
// memory. Null when mmap fails.
Tablero* crear_tablero() {
    void* p = mmap(nullptr, sizeof(Tablero), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // Zeroed by the mapping: every count 0, every place unwritten.
    return static_cast<Tablero*>(p);
}

void destruir_tablero(Tablero* t) {
    if (t != nullptr) munmap(t, sizeof(Tablero));
}

// Overwrites the place of loop `red` (0 to kMaxRedes - 1, not checked here) rather than adding to
// it, so `c` must hold running totals.
void publicar(Tablero* t, int red, const Contadores& c, const Medidas& m) {
    Lugar& l = t->redes[red];
    escribir(l.secuencia, [&] {
        l.cifras = c;
        l.abiertas = m.abiertas;
        l.presupuesto = m.presupuesto;
        l.memoria = m.memoria;
        l.ocupada = m.ocupada;
        l.modulos = 0;
        for (const auto& [nombre, n] : c.modulos) {
            if (l.modulos == kModulos) break;
            Nombrado& d = l.modulo[l.modulos++];
            poner_nombre(d, nombre);
            d.n = n;
        }
    });
}

// The way back from publicar: puts a place's counters into `c`, so that later publishing continues
// from them instead of from zero. The momentary measures are not restored.
void recobrar(const Tablero* t, int red, Contadores* c) {
    auto copia = std::make_unique<Lugar>();
    leer(t->redes[red], copia.get());
    static_cast<Cifras&>(*c) = copia->cifras;
    for (uint32_t i = 0; i < std::min<uint32_t>(copia->modulos, kModulos); ++i)
        c->modulos[copia->modulo[i].nombre] = copia->modulo[i].n;
}

Medidas medir_procesos(const Cuadrilla& s, const std::vector<Modulo>& modulos) {
    Medidas m;
    for (const Proceso& q : *s.procesos) {
        // Only processes with no module and an open channel count as workers; one with a client is
        // also busy.
        if (q.modulo >= 0 || q.canal < 0) continue;
        ++m.trabajadores;
        if (q.cliente >= 0) ++m.ocupados;
    }
    m.cola_cgi = s.cola_cgi.size();
    // Queues and modules are matched by index, stopping at the shorter of the two.
    for (size_t i = 0; i < modulos.size() && i < s.cola_modulo.size(); ++i)
        m.colas.emplace_back(modulos[i].nombre, s.cola_modulo[i].size());
    return m;
}

void publicar_procesos(Tablero* t, const Cuadrilla& s, const std::vector<Modulo>& modulos) {
    // Measured before the write begins, to keep short the time in which readers must retry.
    const Medidas m = medir_procesos(s, modulos);
    DeProcesos& d = t->procesos;
    escribir(d.secuencia, [&] {
        d.trabajadores = m.trabajadores;
        d.ocupados = m.ocupados;
        d.cola_cgi = m.cola_cgi;
        d.reemplazos_cgi = g_contadores.reemplazos_cgi;
        d.reemplazos_modulo = g_contadores.reemplazos_modulo;
        d.modulos = static_cast<uint32_t>(std::min(m.colas.size(), kModulos));
        for (uint32_t i = 0; i < d.modulos; ++i) {
            poner_nombre(d.modulo[i], m.colas[i].first);
            d.modulo[i].cola = m.colas[i].second;
        }
    });
}

// The loops' figures are added to what `c` and `m` already hold, so the caller passes fresh ones
// for plain totals.
void sumar_tablero(const Tablero* t, int redes, Contadores* c, Medidas* m) {
    auto lugar = std::make_unique<Lugar>();
    for (int r = 0; r < redes && r < kMaxRedes; ++r) {
        leer(t->redes[r], lugar.get());
        sumar_cifras(*c, lugar->cifras);
        m->abiertas += lugar->abiertas;
        m->presupuesto += lugar->presupuesto;
        m->memoria += lugar->memoria;
        m->ocupada += lugar->ocupada;
        for (uint32_t i = 0; i < std::min<uint32_t>(lugar->modulos, kModulos); ++i) {
            // Modules are merged by name: 3 calls in one loop and 4 in another give 7. A name not
            // met before starts a new entry.
            PorModulo& n = c->modulos[lugar->modulo[i].nombre];
            n.llamadas += lugar->modulo[i].n.llamadas;
            n.limitadas += lugar->modulo[i].n.limitadas;
        }
    }
    auto procesos = std::make_unique<DeProcesos>();
    leer(t->procesos, procesos.get());
    // The supervisor has one place only, so its figures are assigned, not added.
    m->trabajadores = procesos->trabajadores;
    m->ocupados = procesos->ocupados;
    m->cola_cgi = procesos->cola_cgi;
    c->reemplazos_cgi = procesos->reemplazos_cgi;
    c->reemplazos_modulo = procesos->reemplazos_modulo;
    for (uint32_t i = 0; i < std::min<uint32_t>(procesos->modulos, kModulos); ++i)
        m->colas.emplace_back(procesos->modulo[i].nombre, procesos->modulo[i].cola);
}

}  // namespace zs
