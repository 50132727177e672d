// The status page in the Prometheus text format, built from the loop's
// counters and from its state when it is asked for.
#include "pagina_estado.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

#include "admision.h"
#include "contadores.h"
#include "tablero.h"

namespace zs {
namespace {

// Read before the helpers are forked; a reload is no new start.
const time_t kArranque = time(nullptr);

// Indexed by the same v as the counters' arrays, so this order puts the right road on each figure.
// A new road needs its name here: a missing one would be a null pointer, which append cannot take.
constexpr const char* kNombreVia[kVias] = {"static", "file", "cgi", "module", "host"};

// A page of a few kilobytes: appended to one string, numbers by snprintf.
struct Pagina {
    // Grows strictly in the order of the calls, so the order of the calls is the order of the
    // page.
    std::string texto;

    // Opens a metric family. The format wants these two lines once for each name and ahead of its
    // samples, so callers with a loop call this before the loop, not in it.
    void familia(const char* nombre, const char* tipo, const char* ayuda) {
        texto.append("# HELP ").append(nombre).append(" ").append(ayuda).append("\n# TYPE ").append(nombre);
        texto.append(" ").append(tipo).append("\n");
    }
    // Seventeen significant digits bring a double back exactly when read again, at the price of
    // 0.1 being written as 0.10000000000000001. The longest result is 24 characters, within the
    // buffer.
    void numero(double v) {
        char n[32];
        snprintf(n, sizeof n, "%.17g", v);
        texto.append(n);
    }
    // The largest value has 20 digits, so 24 bytes hold it with its NUL. The cast is for %llu:
    // uint64_t is unsigned long on some platforms.
    void numero(uint64_t v) {
        char n[24];
        snprintf(n, sizeof n, "%llu", static_cast<unsigned long long>(v));
        texto.append(n);
    }
    // A label value: backslash, quote and line feed escaped, as the format asks.
    void valor(std::string_view v) {
        for (char c : v) {
            if (c == '\\' || c == '"') texto.push_back('\\');
            if (c == '\n') texto.append("\\n");
            else texto.push_back(c);
        }
    }
    // The type of `v` picks the numero overload: a double is written with its fraction, an
    // unsigned 64-bit count as an integer.
    template <typename N>
    void muestra(const char* nombre, N v) {
        texto.append(nombre).append(" ");
        numero(v);
        texto.push_back('\n');
    }
    // Only the label's value is escaped. `nombre` and `etiqueta` are written as given and must
    // already be valid names of the format.
    template <typename N>
    void muestra(const char* nombre, const char* etiqueta, std::string_view valor_de, N v) {
        texto.append(nombre).append("{").append(etiqueta).append("=\"");
        valor(valor_de);
        texto.append("\"} ");
        numero(v);
        texto.push_back('\n');
    }
};

// The parameter hides the global of the same name: the figures are those the caller chose, which
// may be the sum of several loops. The other writers that take a `g_contadores` do the same.
void escribir_peticiones(Pagina& p, const Contadores& g_contadores) {
    p.familia("zodere4_requests_total", "counter", "Requests answered, by road and status code.");
    for (int v = 0; v < kVias; ++v)
        for (int codigo = 0; codigo < 600; ++codigo) {
            uint64_t n = g_contadores.peticiones[v][codigo];
            // Pairs never seen are left out, or each road would add 600 lines. A series therefore
            // appears with its first answer rather than starting at 0.
            if (n == 0) continue;
            // Written by hand because muestra takes one label and this sample has two. Road names
            // and digits need no escaping.
            p.texto.append("zodere4_requests_total{road=\"").append(kNombreVia[v]).append("\",code=\"");
            p.numero(static_cast<uint64_t>(codigo));
            p.texto.append("\"} ");
            p.numero(n);
            p.texto.push_back('\n');
        }
    p.familia("zodere4_requests_protocol_total", "counter", "Requests answered, by protocol.");
    p.muestra("zodere4_requests_protocol_total", "protocol", "h1", g_contadores.por_protocolo[0]);
    p.muestra("zodere4_requests_protocol_total", "protocol", "h2", g_contadores.por_protocolo[1]);
    p.familia("zodere4_response_body_bytes_total", "counter", "Body bytes of the answers, by road.");
    for (int v = 0; v < kVias; ++v) p.muestra("zodere4_response_body_bytes_total", "road", kNombreVia[v], g_contadores.bytes[v]);
    p.familia("zodere4_request_duration_seconds", "histogram",
              "Time from a request's first byte to its answer being ready, by road.");
    for (int v = 0; v < kVias; ++v) {
        // Each slot counts only its own interval, while the format wants every bucket to include
        // the smaller ones: slots of 3, 2 and 1 are written as 3, 5 and 6. The sum starts again
        // for each road.
        uint64_t acumulado = 0;
        // There is one slot more than there are bounds: the last holds what exceeded them all and
        // is written as +Inf, without reading kCubetas past its end.
        for (int i = 0; i <= kNumCubetas; ++i) {
            acumulado += g_contadores.duraciones[v][i];
            p.texto.append("zodere4_request_duration_seconds_bucket{road=\"").append(kNombreVia[v]).append("\",le=\"");
            if (i < kNumCubetas) p.numero(kCubetas[i]);
            else p.texto.append("+Inf");
            p.texto.append("\"} ");
            p.numero(acumulado);
            p.texto.push_back('\n');
        }
        p.muestra("zodere4_request_duration_seconds_sum", "road", kNombreVia[v], g_contadores.suma_duraciones[v]);
        // After the loop `acumulado` is the +Inf bucket, and the format requires the count to
        // equal it.
        p.muestra("zodere4_request_duration_seconds_count", "road", kNombreVia[v], acumulado);
    }
}

// Open connections are a state and come from `m`; the others only grow and come from the counters.
void escribir_conexiones(Pagina& p, const Contadores& g_contadores, const Medidas& m) {
    p.familia("zodere4_connections_open", "gauge", "Client connections open.");
    p.muestra("zodere4_connections_open", m.abiertas);
    p.familia("zodere4_connections_accepted_total", "counter", "Client connections accepted.");
    p.muestra("zodere4_connections_accepted_total", g_contadores.aceptadas);
    p.familia("zodere4_connections_refused_total", "counter",
              "Connections refused or ended early, by reason: limit (accepting paused at server.max.conexiones, "
              "the rest wait in the backlog), address (server.max.conexiones.ip), table (the loops' shared table "
              "of client addresses full of open connections), memory (503 after waiting for memory), proxy (a "
              "PROXY header refused, missing or late).");
    p.muestra("zodere4_connections_refused_total", "reason", "limit", g_contadores.pausas_por_limite);
    p.muestra("zodere4_connections_refused_total", "reason", "address", g_contadores.rechazos_por_direccion);
    p.muestra("zodere4_connections_refused_total", "reason", "table", g_contadores.rechazos_por_tabla);
    p.muestra("zodere4_connections_refused_total", "reason", "memory", g_contadores.rechazos_por_memoria);
    p.muestra("zodere4_connections_refused_total", "reason", "proxy", g_contadores.proxy_rechazadas);
}

// The module rows follow `modulos`, the current settings: a module not called yet shows 0, and a
// name that is counted but no longer configured gets no row.
void escribir_procesos(Pagina& p, const Contadores& g_contadores, const Medidas& m, const std::vector<Modulo>& modulos) {
    p.familia("zodere4_cgi_workers", "gauge", "CGI worker processes running.");
    p.muestra("zodere4_cgi_workers", m.trabajadores);
    p.familia("zodere4_cgi_workers_busy", "gauge", "CGI workers holding a request.");
    p.muestra("zodere4_cgi_workers_busy", m.ocupados);
    p.familia("zodere4_cgi_queue_length", "gauge", "CGI requests waiting for a free worker.");
    p.muestra("zodere4_cgi_queue_length", m.cola_cgi);
    p.familia("zodere4_cgi_runs_total", "counter", "CGI requests answered by a worker.");
    p.muestra("zodere4_cgi_runs_total", g_contadores.cgi_ejecuciones);
    p.familia("zodere4_cgi_timeouts_total", "counter", "CGI programs ended past server.cgi.tiempo (504).");
    p.muestra("zodere4_cgi_timeouts_total", g_contadores.cgi_vencidas);
    p.familia("zodere4_cgi_bad_gateway_total", "counter",
              "CGI requests answered 502: bad or too much output, or their worker lost.");
    p.muestra("zodere4_cgi_bad_gateway_total", g_contadores.cgi_502);
    p.familia("zodere4_processes_replaced_total", "counter",
              "Worker and module processes that ended unexpectedly and were started again, by kind.");
    p.muestra("zodere4_processes_replaced_total", "kind", "cgi", g_contadores.reemplazos_cgi);
    p.muestra("zodere4_processes_replaced_total", "kind", "module", g_contadores.reemplazos_modulo);

    p.familia("zodere4_module_calls_total", "counter", "Requests answered by each module's process.");
    for (const Modulo& m : modulos) {
        // Looked up with find because the counters are const and operator[] would insert; a name
        // without an entry counts as 0.
        auto it = g_contadores.modulos.find(m.nombre);
        p.muestra("zodere4_module_calls_total", "module", m.nombre, it == g_contadores.modulos.end() ? 0 : it->second.llamadas);
    }
    p.familia("zodere4_module_rate_limited_total", "counter",
              "Module requests answered 429, past server.limite.modulos.");
    for (const Modulo& m : modulos) {
        auto it = g_contadores.modulos.find(m.nombre);
        p.muestra("zodere4_module_rate_limited_total", "module", m.nombre,
                  it == g_contadores.modulos.end() ? 0 : it->second.limitadas);
    }
    p.familia("zodere4_module_queue_length", "gauge", "Requests waiting for each module's process.");
    // The variable is not called `m` here, as in the two loops above, because the queues are read
    // from the measures `m`.
    for (const Modulo& mod : modulos) {
        auto it = std::find_if(m.colas.begin(), m.colas.end(), [&](const auto& c) { return c.first == mod.nombre; });
        p.muestra("zodere4_module_queue_length", "module", mod.nombre, it == m.colas.end() ? 0 : it->second);
    }
}

void escribir_memoria(Pagina& p, const Medidas& m) {
    p.familia("zodere4_memory_budget_bytes", "gauge", "server.max.memoria.");
    p.muestra("zodere4_memory_budget_bytes", m.presupuesto);
    p.familia("zodere4_memory_answers_bytes", "gauge", "Bytes of answers held against the budget.");
    p.muestra("zodere4_memory_answers_bytes", m.memoria);
    p.familia("zodere4_memory_in_use_bytes", "gauge", "Bytes of answers and request bodies held against the budget.");
    p.muestra("zodere4_memory_in_use_bytes", m.ocupada);
}

// What this loop itself holds and measures.
Medidas medidas_propias(const Cuadrilla& s, const Entorno& e) {
    // The process figures come first as a whole record; the connection and memory fields are then
    // filled in on top of it.
    Medidas m = medir_procesos(s, *e.c->modulos);
    const Admision& ad = *e.admision;
    // The container also holds entries that are not client connections of their own, counted by
    // e.flujos: 12 entries with 4 of those make 8 open.
    m.abiertas = e.conexiones->size() - e.flujos;
    m.presupuesto = ad.cupos.max_memoria;
    m.memoria = ad.memoria;
    m.ocupada = ad.ocupada;
    return m;
}

}  // namespace

// Does nothing for a loop on its own, which has no board. Here g_contadores is the global, this
// loop's own counts.
void publicar_propias(const Cuadrilla& s, const Entorno& e) {
    if (s.tablero != nullptr) publicar(s.tablero, s.red, g_contadores, medidas_propias(s, e));
}

std::string pagina_de_estado(const Cuadrilla& s, const Entorno& e) {
    Medidas m;
    // Points at this loop's counters or at the sum below, so the writers need not know which.
    // `sumados` owns the sum and must live until the last of them is done.
    const Contadores* cuentas = &g_contadores;
    std::unique_ptr<Contadores> sumados;
    if (s.tablero != nullptr) {
        sumados = std::make_unique<Contadores>();
        // This loop's figures as they are now; the others' of their last
        // publication, at most a tenth of a second old.
        publicar_propias(s, e);
        // Has to come after publicar_propias, or this loop's share would be that of its previous
        // publication. It fills in `m` as well as the counters.
        sumar_tablero(s.tablero, s.redes, sumados.get(), &m);
        cuentas = sumados.get();
    } else {
        m = medidas_propias(s, e);
    }
    Pagina p;
    // Saves regrowing the string while it is built; a longer page still fits, by growing.
    p.texto.reserve(16 * 1024);
    p.familia("zodere4_build_info", "gauge", "The running version; always 1.");
    // The information is in the label. The cast is needed: a plain int converts equally well to
    // double and to uint64_t, and the call to numero would be ambiguous.
    p.muestra("zodere4_build_info", "version", ZODERE4_VERSION, static_cast<uint64_t>(1));
    p.familia("zodere4_start_time_seconds", "gauge", "When the server started, in seconds since the epoch.");
    p.muestra("zodere4_start_time_seconds", static_cast<uint64_t>(kArranque));
    escribir_peticiones(p, *cuentas);
    escribir_conexiones(p, *cuentas, m);
    escribir_procesos(p, *cuentas, m, *e.c->modulos);
    escribir_memoria(p, m);
    // A member is not moved from on return by itself; without std::move the whole page would be
    // copied.
    return std::move(p.texto);
}

}  // namespace zs
