// Access log in the Common Log Format or the combined format, one line per
// answered request, and the batching of the loop's trace.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <stdio_ext.h>
#include <unistd.h>

#include "servidor.h"
#include "registro.h"

namespace zs {
namespace {

// The request line, Referer and User-Agent are the client's text: quotes,
// backslashes and control bytes are escaped so one request always stays one
// log line.  Runs of plain
// bytes are appended whole.
void anexar_escapado(std::string& r, const std::string& s) {
    static const char hex[] = "0123456789abcdef";
    auto llano = [](unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; };
    size_t i = 0;
    while (i < s.size()) {
        size_t j = i;
        while (j < s.size() && llano(static_cast<unsigned char>(s[j]))) ++j;
        r.append(s, i, j - i);
        if (j == s.size()) break;
        auto c = static_cast<unsigned char>(s[j]);
        if (c == '"' || c == '\\') {
            const char par[2] = {'\\', static_cast<char>(c)};
            r.append(par, 2);
        } else {
            const char escape[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
            r.append(escape, 4);
        }
        i = j + 1;
    }
}

void anexar_numero(std::string& r, long n) {
    char texto[24];
    r.append(texto, static_cast<size_t>(std::to_chars(texto, texto + sizeof texto, n).ptr - texto));
}

}  // namespace

namespace {

// Lines wait here and go out in batches: at 64 KiB, after 100 ms, and at
// every stop.  Only loop processes write the log, each its own batches.
constexpr size_t kLote = 64 * 1024;
std::string pendiente;
Reloj::time_point primera;  // when the oldest waiting line was added

void escribir_todo(int log, const std::string& texto) {
    // One write per batch of whole lines, so concurrent writers of an
    // O_APPEND file never cut one.
    size_t hecho = 0;
    while (hecho < texto.size()) {
        ssize_t n = write(log, texto.data() + hecho, texto.size() - hecho);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a full disk must not stop the serving
        hecho += static_cast<size_t>(n);
    }
}

// The log's date, formatted once per second.
const char* fecha_registro() {
    static char fecha[64];
    static time_t formateada = -1;
    time_t ahora = time(nullptr);
    if (ahora != formateada) {
        struct tm tm;
        gmtime_r(&ahora, &tm);
        strftime(fecha, sizeof fecha, "%d/%b/%Y:%H:%M:%S +0000", &tm);
        formateada = ahora;
    }
    return fecha;
}

}  // namespace

void registrar_acceso(int log, FormatoLog formato, const std::string& cliente, const Acceso& acceso) {
    if (log < 0) return;
    if (pendiente.empty()) primera = Reloj::now();
    // A field the client did not send is "-", as both formats write it.
    auto entre_comillas = [](const std::string& s) {
        pendiente.push_back('"');
        if (s.empty()) pendiente.push_back('-');
        else anexar_escapado(pendiente, s);
        pendiente.push_back('"');
    };
    pendiente.append(cliente).append(" - - [").append(fecha_registro()).append("] ");
    entre_comillas(acceso.linea);
    pendiente.push_back(' ');
    anexar_numero(pendiente, acceso.estado);
    pendiente.push_back(' ');
    if (acceso.bytes > 0) anexar_numero(pendiente, acceso.bytes);
    else pendiente.push_back('-');
    if (formato == FormatoLog::combinado) {
        pendiente.push_back(' ');
        entre_comillas(acceso.referente);
        pendiente.push_back(' ');
        entre_comillas(acceso.agente);
    }
    pendiente.push_back('\n');
    if (pendiente.size() >= kLote) vaciar_registro(log);
}

void vaciar_registro(int log) {
    if (log >= 0 && !pendiente.empty()) escribir_todo(log, pendiente);
    pendiente.clear();
}

bool registro_vence(Reloj::time_point ahora) { return !pendiente.empty() && ahora - primera >= kPlazoRegistro; }

bool registro_pendiente() { return !pendiente.empty(); }

// Processes forked meanwhile flush the trace first, so nothing is written
// twice.
void trazar_al_dia(bool con_traza, Reloj::time_point ahora, bool todo) {
    static constexpr size_t kLoteTraza = 64 * 1024;
    static Reloj::time_point desde;  // when the oldest unwritten trace line was added
    if (!con_traza) return;
    size_t pendiente = __fpending(stdout);
    if (pendiente == 0) {
        desde = {};
        return;
    }
    if (desde == Reloj::time_point{}) desde = ahora;
    if (todo || pendiente >= kLoteTraza || ahora - desde >= kPlazoRegistro) {
        fflush(stdout);
        desde = {};
    }
}

}  // namespace zs
