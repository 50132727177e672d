// Request framing: decides when a request has arrived whole and refuses
// what the library would otherwise parse from a cut or malformed text.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "servidor.h"

namespace zs {
namespace {

// The parser keeps at most this many characters of a target, a header name
// and a header value; longer ones would be served cut.
constexpr size_t kMaxRecurso = 1023;
constexpr size_t kMaxCampo = 1023;
constexpr size_t kMaxMetodo = 31;

bool es_token(char c) {
    if (c <= ' ' || c >= 127) return false;
    return strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool iguales_sin_caso(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return tolower(static_cast<unsigned char>(x)) == tolower(static_cast<unsigned char>(y));
           });
}

std::string_view recortar(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// Position just past the blank line that ends the head, or npos, looking no
// earlier than `desde`.  Bare LF line ends are accepted; the head is rebuilt
// with CR LF anyway.
size_t fin_de_cabecera(std::string_view r, size_t desde) {
    for (size_t i = r.find('\n', desde); i != std::string_view::npos; i = r.find('\n', i + 1)) {
        size_t j = i + 1;
        if (j < r.size() && r[j] == '\r') ++j;
        if (j < r.size() && r[j] == '\n') return j + 1;
    }
    return std::string_view::npos;
}

std::string_view quitar_cr(std::string_view linea) {
    if (!linea.empty() && linea.back() == '\r') linea.remove_suffix(1);
    return linea;
}

// A target still arriving that is already too long is refused at once.
bool recurso_ya_largo(std::string_view r) {
    // Method, blank, the longest target kept and one more character decide it.
    r = r.substr(0, kMaxMetodo + kMaxRecurso + 4);
    size_t fin_linea = r.find('\n');
    std::string_view linea = r.substr(0, fin_linea);
    size_t blanco = linea.find(' ');
    if (blanco == std::string_view::npos) return false;
    std::string_view resto = linea.substr(blanco + 1);
    size_t fin = resto.find(' ');
    if (fin == std::string_view::npos) fin = fin_linea == std::string_view::npos ? resto.size() : quitar_cr(resto).size();
    return fin > kMaxRecurso;
}

int examinar_linea_peticion(std::string_view linea, Encuadre* e) {
    size_t b1 = linea.find(' ');
    if (b1 == std::string_view::npos) return 400;
    std::string_view metodo = linea.substr(0, b1);
    std::string_view resto = linea.substr(b1 + 1);
    size_t b2 = resto.find(' ');
    std::string_view recurso = resto.substr(0, b2);
    if (recurso.size() > kMaxRecurso) return 414;
    if (b2 == std::string_view::npos) return 400;
    std::string_view version = resto.substr(b2 + 1);
    if (metodo.empty() || metodo.size() > kMaxMetodo || !std::all_of(metodo.begin(), metodo.end(), es_token)) return 400;
    if (recurso.empty() || std::any_of(recurso.begin(), recurso.end(), [](char c) {
            return static_cast<unsigned char>(c) <= ' ' || c == 127;
        }))
        return 400;
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return version.starts_with("HTTP/") ? 505 : 400;
    e->http11 = version == "HTTP/1.1";
    e->cabecera.append(linea).append("\r\n");
    return 0;
}

// Content-Length: digits only; repeated lines must agree.
int leer_largo(std::string_view valor, long* largo, bool* visto) {
    long n = 0;
    if (valor.empty() || !std::all_of(valor.begin(), valor.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 400;
    auto [fin, ec] = std::from_chars(valor.data(), valor.data() + valor.size(), n);
    (void)fin;
    if (ec != std::errc()) return 413;  // more digits than a long holds: far over any limit
    if (*visto && n != *largo) return 400;
    *visto = true;
    *largo = n;
    return 0;
}

int examinar_cabecera(std::string_view cabeza, Encuadre* e) {
    if (cabeza.find('\0') != std::string_view::npos) return 400;
    size_t fin = cabeza.find('\n');
    e->linea = std::string(quitar_cr(cabeza.substr(0, fin)));
    if (int r = examinar_linea_peticion(e->linea, e)) return r;
    bool con_largo = false, transferencia = false;
    for (size_t pos = fin + 1; pos < cabeza.size();) {
        size_t f = cabeza.find('\n', pos);
        std::string_view linea = quitar_cr(cabeza.substr(pos, f - pos));
        pos = f == std::string_view::npos ? cabeza.size() : f + 1;
        if (linea.empty()) break;
        size_t dp = linea.find(':');
        if (dp == std::string_view::npos || dp == 0) return 400;
        std::string_view nombre = linea.substr(0, dp);
        std::string_view valor = recortar(linea.substr(dp + 1));
        // A blank before the colon or a folded line would give the parser a
        // different name than a client meant.
        if (!std::all_of(nombre.begin(), nombre.end(), es_token)) return 400;
        if (nombre.size() > kMaxCampo || valor.size() > kMaxCampo) return 431;
        if (std::any_of(valor.begin(), valor.end(), [](char c) { return c == '\r'; })) return 400;
        if (iguales_sin_caso(nombre, "Content-Length")) {
            if (int r = leer_largo(valor, &e->largo_cuerpo, &con_largo)) return r;
        } else if (iguales_sin_caso(nombre, "Transfer-Encoding")) {
            transferencia = true;
        } else if (iguales_sin_caso(nombre, "Expect")) {
            // HTTP/1.0 clients do not know the interim answer.
            e->espera_continuar = e->http11 && iguales_sin_caso(valor, "100-continue");
        }
        e->cabecera.append(nombre).append(": ").append(valor).append("\r\n");
    }
    e->cabecera.append("\r\n");
    // Bodies come only with a length: a chunked body is refused, not decoded.
    if (transferencia) return 411;
    return 0;
}

}  // namespace

Encuadre examinar(std::string_view recibido, size_t examinado, const Limites& limites) {
    Encuadre e;
    // The blank line may straddle what was already examined: back up over it.
    size_t fin = fin_de_cabecera(recibido, examinado > 3 ? examinado - 3 : 0);
    if (fin == std::string_view::npos) {
        if (recurso_ya_largo(recibido)) e.error = 414;
        else if (recibido.size() > limites.max_cabecera) e.error = 431;
        return e;
    }
    e.cabecera_completa = true;
    e.largo_cabecera = fin;
    if (fin > limites.max_cabecera) {
        e.error = recurso_ya_largo(recibido) ? 414 : 431;
        return e;
    }
    e.error = examinar_cabecera(recibido.substr(0, fin), &e);
    if (e.error == 0 && e.largo_cuerpo > limites.max_cuerpo) e.error = 413;
    return e;
}

}  // namespace zs
