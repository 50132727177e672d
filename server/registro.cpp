// Access log in the Common Log Format, one line per answered request.
#include <cerrno>
#include <ctime>
#include <unistd.h>

#include "servidor.h"

namespace zs {
namespace {

// The request line is the client's text: quotes, backslashes and control
// bytes are escaped so one request always stays one log line.
std::string escapar(const std::string& s) {
    static const char hex[] = "0123456789abcdef";
    std::string r;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            r += '\\';
            r += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            r += "\\x";
            r += hex[c >> 4];
            r += hex[c & 15];
        } else {
            r += static_cast<char>(c);
        }
    }
    return r;
}

}  // namespace

void registrar_acceso(int log, const std::string& cliente, const std::string& linea, int estado, long bytes) {
    char fecha[64];
    time_t ahora = time(nullptr);
    struct tm tm;
    gmtime_r(&ahora, &tm);
    strftime(fecha, sizeof fecha, "%d/%b/%Y:%H:%M:%S +0000", &tm);
    std::string texto = cliente + " - - [" + fecha + "] \"" + (linea.empty() ? "-" : escapar(linea)) + "\" " +
                        std::to_string(estado) + " " + (bytes > 0 ? std::to_string(bytes) : "-") + "\n";
    // One write per line so concurrent writers of an O_APPEND file never interleave.
    size_t hecho = 0;
    while (hecho < texto.size()) {
        ssize_t n = write(log, texto.data() + hecho, texto.size() - hecho);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a full disk must not stop the serving
        hecho += static_cast<size_t>(n);
    }
}

}  // namespace zs
