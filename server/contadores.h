// What the server has done, for the status endpoint (server.estado):
// counters kept by the loop as it goes (the page is pagina_estado.h).
// Counting is a few additions in memory, never a system call; only the
// loop's process counts.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "servidor.h"

namespace zs {

// The road an answered request took.
enum class Via : uint8_t { estatico, archivo, cgi, modulo, anfitrion };
constexpr int kVias = 5;
// Upper bounds (seconds) of the request-duration histogram's buckets.
constexpr double kCubetas[] = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
constexpr int kNumCubetas = sizeof kCubetas / sizeof kCubetas[0];

struct PorModulo {
    uint64_t llamadas = 0;        // answers of its process
    uint64_t limitadas = 0;       // 429s: past server.limite.modulos
};

// The figures of Contadores that are plain numbers.
struct Cifras {
    uint64_t peticiones[kVias][600] = {};  // by road and status (0..599)
    uint64_t bytes[kVias] = {};            // body bytes, as the access log counts them
    uint64_t duraciones[kVias][kNumCubetas + 1] = {};  // the last: above every bound
    double suma_duraciones[kVias] = {};
    uint64_t por_protocolo[2] = {};        // requests answered over HTTP/1.x, over HTTP/2
    uint64_t aceptadas = 0;
    uint64_t pausas_por_limite = 0;        // accepting stopped at server.max.conexiones
    uint64_t rechazos_por_direccion = 0;   // over server.max.conexiones.ip: 503 and the close
    uint64_t rechazos_por_tabla = 0;       // the loops' shared table of addresses full of connections: 503
    uint64_t rechazos_por_memoria = 0;     // 503 after waiting server.tiempo.espera for memory
    uint64_t proxy_rechazadas = 0;         // ended for a PROXY header refused, missing or late
    uint64_t cgi_ejecuciones = 0;          // answers of CGI workers
    uint64_t cgi_vencidas = 0;             // ...504: past server.cgi.tiempo
    uint64_t cgi_502 = 0;                  // ...502, and requests lost with their worker
    uint64_t reemplazos_cgi = 0;           // workers that ended unexpectedly and were started again
    uint64_t reemplazos_modulo = 0;
};

struct Contadores : Cifras {
    std::map<std::string, PorModulo> modulos;  // by module name
};

// The loop's counters, from the start (a reload keeps them).
extern Contadores g_contadores;

// One answered request: its road, status, body bytes and the time from its
// first byte (or the connection's start) to its answer being ready.
void contar_peticion(Via via, int estado, long bytes, Reloj::duration duracion);

}  // namespace zs
