// The status page's figures when there are several loops: each loop
// publishes its counters, and the supervisor the state of its processes,
// into memory they share, so the loop that answers the page tells the
// server's whole, and a loop started again goes on from its predecessor's
// counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "contadores.h"

namespace zs {

struct Tablero;
struct Cuadrilla;
struct Modulo;

// Each loop publishes its figures, and the supervisor its processes', this
// often.
constexpr auto kPublicar = std::chrono::milliseconds(100);

Tablero* crear_tablero();
void destruir_tablero(Tablero* t);

// What the page shows of connections, memory and processes, beside the
// counters.
struct Medidas {
    uint64_t abiertas = 0;        // connections open
    uint64_t presupuesto = 0;     // server.max.memoria (the loops' shares summed)
    uint64_t memoria = 0;
    uint64_t ocupada = 0;
    uint64_t trabajadores = 0;    // CGI workers running
    uint64_t ocupados = 0;
    uint64_t cola_cgi = 0;
    std::vector<std::pair<std::string, uint64_t>> colas;  // each module's queue, by name
};

// What `s` holds of its processes and queues: the workers, busy and
// running, the CGI queue and each module's.
Medidas medir_procesos(const Cuadrilla& s, const std::vector<Modulo>& modulos);

// Loop `red` publishes its counters and gauges.
void publicar(Tablero* t, int red, const Contadores& c, const Medidas& m);
// A loop's counters as its predecessor in the same place last published them.
void recobrar(const Tablero* t, int red, Contadores* c);
// The supervisor publishes its processes, its queues and its replacements.
void publicar_procesos(Tablero* t, const Cuadrilla& s, const std::vector<Modulo>& modulos);
// The sum of `redes` loops and the supervisor's part: the counters in *c,
// the gauges in *m.
void sumar_tablero(const Tablero* t, int redes, Contadores* c, Medidas* m);

}  // namespace zs
