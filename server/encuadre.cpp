// Request framing: decides when a request has arrived whole and refuses
// what the library would otherwise parse from a cut or malformed text.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <vector>

#include "servidor.h"
#include "encuadre.h"
#include "texto.h"

namespace zs {
namespace {

// The parser keeps at most this many characters of a target, a header name
// and a header value; longer ones would be served cut.
constexpr size_t kMaxRecurso = 1023;
constexpr size_t kMaxCampo = 1023;
constexpr size_t kMaxMetodo = 31;
// A chunk size line, extensions included, longer than this is refused.
constexpr size_t kMaxLineaTrozo = 4096;

// Token characters, tested once per byte of every method and header name.
struct TablaToken {
    bool token[256];
    constexpr TablaToken() : token{} {
        constexpr std::string_view separadores = "()<>@,;:\\\"/[]?={}";
        for (int c = 0; c < 256; ++c)
            token[c] = c > ' ' && c < 127 && separadores.find(static_cast<char>(c)) == std::string_view::npos;
    }
};
constexpr TablaToken kTokens;

bool es_token(char c) { return kTokens.token[static_cast<unsigned char>(c)]; }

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
    // A CR last of all may be the start of the line's end.
    if (fin == std::string_view::npos) fin = quitar_cr(resto).size();
    return fin > kMaxRecurso;
}

// What the head's bytes decide before its end has arrived: a target too
// long (414) or a head over the limit (431), whichever the bytes reach
// first.  `sin_fin` is what came before the head's end, `inicio` where the
// request line starts.  Checked again once the head is whole, so the answer
// is the same however the bytes were cut on the way.
int error_antes_del_fin(std::string_view sin_fin, size_t inicio, const Limites& limites) {
    std::string_view hasta_el_limite = sin_fin.substr(0, limites.max_cabecera + 1);
    if (inicio < hasta_el_limite.size() && recurso_ya_largo(hasta_el_limite.substr(inicio))) return 414;
    return sin_fin.size() > limites.max_cabecera ? 431 : 0;
}

bool es_hex(char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; }

// A method that differs from one the server runs only in letter case would
// be run as it, since the parser upper-cases methods: methods are
// case-sensitive, so it is one the server does not know (501), and it never
// reaches the parser.
bool disfraza_metodo(std::string_view metodo) {
    for (std::string_view m : {"GET", "POST", "HEAD"})
        if (metodo != m && iguales_sin_caso(metodo, m)) return true;
    return false;
}

// host[:port] of a Host line or an absolute target: a bracketed IP literal
// or a registered name, without user information.
bool anfitrion_valido(std::string_view v) {
    std::string_view puerto;
    if (!v.empty() && v.front() == '[') {
        size_t cierre = v.find(']');
        if (cierre == std::string_view::npos || cierre == 1) return false;
        std::string_view ip = v.substr(1, cierre - 1);
        if (!std::all_of(ip.begin(), ip.end(), [](char c) { return es_hex(c) || c == ':' || c == '.'; }))
            return false;
        puerto = v.substr(cierre + 1);
    } else {
        size_t dp = v.find(':');
        std::string_view nombre = v.substr(0, dp);
        for (size_t i = 0; i < nombre.size(); ++i) {
            char c = nombre[i];
            if (c == '%') {
                if (i + 2 >= nombre.size() || !es_hex(nombre[i + 1]) || !es_hex(nombre[i + 2])) return false;
                i += 2;
            } else if (!isalnum(static_cast<unsigned char>(c)) && strchr("-._~!$&'()*+,;=", c) == nullptr) {
                return false;
            }
        }
        if (dp != std::string_view::npos) puerto = v.substr(dp);
    }
    if (puerto.empty()) return true;
    return puerto.front() == ':' &&
           std::all_of(puerto.begin() + 1, puerto.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The target as the library gets it, in origin form: the fragment dropped
// (a broken client's), an absolute target cut to its path, whose authority
// goes to *autoridad.  False for any other form.
bool a_forma_de_origen(std::string_view metodo, std::string_view recurso, std::string* origen,
                       std::string* autoridad) {
    recurso = recurso.substr(0, recurso.find('#'));
    if (recurso == "*") {
        *origen = recurso;
        return metodo == "OPTIONS";
    }
    if (!recurso.empty() && recurso.front() == '/') {
        *origen = recurso;
        return true;
    }
    size_t sep = recurso.find("://");
    if (sep == std::string_view::npos) return false;
    std::string_view esquema = recurso.substr(0, sep);
    if (!iguales_sin_caso(esquema, "http") && !iguales_sin_caso(esquema, "https")) return false;
    std::string_view resto = recurso.substr(sep + 3);
    size_t fin = resto.find_first_of("/?");
    std::string_view aut = resto.substr(0, fin);
    // An http URI with an empty host is invalid.
    if (aut.empty() || aut.front() == ':' || !anfitrion_valido(aut)) return false;
    *autoridad = aut;
    std::string_view camino = fin == std::string_view::npos ? std::string_view() : resto.substr(fin);
    origen->assign(camino.empty() || camino.front() != '/' ? "/" : "").append(camino);
    return true;
}

// HTTP/1.x with a later minor version than 1 is answered as HTTP/1.1, which
// it must be compatible with.  0 when served, else the status to answer.
int leer_version(std::string_view version, Encuadre* e) {
    bool forma = version.size() == 8 && version.starts_with("HTTP/") && isdigit(static_cast<unsigned char>(version[5])) &&
                 version[6] == '.' && isdigit(static_cast<unsigned char>(version[7]));
    if (!forma || version[5] != '1') return version.starts_with("HTTP/") ? 505 : 400;
    e->http11 = version[7] != '0';
    return 0;
}

int examinar_linea_peticion(std::string_view linea, Encuadre* e, std::string* autoridad) {
    size_t b1 = linea.find(' ');
    if (b1 == std::string_view::npos) return 400;
    std::string_view metodo = linea.substr(0, b1);
    std::string_view resto = linea.substr(b1 + 1);
    size_t b2 = resto.find(' ');
    std::string_view recurso = resto.substr(0, b2);
    if (recurso.size() > kMaxRecurso) return 414;
    if (b2 == std::string_view::npos) return 400;
    std::string_view version = resto.substr(b2 + 1);
    if (metodo.empty() || metodo.size() > kMaxMetodo || !std::all_of(metodo.begin(), metodo.end(), es_token))
        return 400;
    if (recurso.empty() || std::any_of(recurso.begin(), recurso.end(), [](char c) {
            return static_cast<unsigned char>(c) <= ' ' || c == 127;
        }))
        return 400;
    if (int r = leer_version(version, e)) return r;
    if (disfraza_metodo(metodo)) return 501;
    // The server is no proxy: a tunnel is a method it knows and never serves,
    // whatever the target's form.
    if (metodo == "CONNECT") return 405;
    std::string origen;
    if (!a_forma_de_origen(metodo, recurso, &origen, autoridad)) return 400;
    e->cabecera.append(metodo).append(" ").append(origen).append(e->http11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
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

// Adds the items of one comma-separated line (the codings of
// Transfer-Encoding, the options of Connection) to *codificaciones.
void leer_codificaciones(std::string_view valor, std::vector<std::string_view>* codificaciones) {
    while (!valor.empty()) {
        size_t coma = valor.find(',');
        std::string_view c = recortar(valor.substr(0, coma));
        if (!c.empty()) codificaciones->push_back(c);
        valor = coma == std::string_view::npos ? std::string_view() : valor.substr(coma + 1);
    }
}

int examinar_cabecera(std::string_view cabeza, Encuadre* e) {
    if (cabeza.find('\0') != std::string_view::npos) return 400;
    size_t fin = cabeza.find('\n');
    e->linea = std::string(quitar_cr(cabeza.substr(0, fin)));
    e->cabecera.reserve(cabeza.size() + 64);  // rebuilt from it, about as long
    std::string autoridad;
    if (int r = examinar_linea_peticion(e->linea, e, &autoridad)) return r;
    bool con_largo = false, transferencia = false;
    std::vector<std::string_view> codificaciones;
    int anfitriones = 0;
    bool anfitrion_bueno = true;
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
            // The body reaches the library decoded, with its length instead.
            transferencia = true;
            leer_codificaciones(valor, &codificaciones);
            continue;
        } else if (iguales_sin_caso(nombre, "Connection")) {
            std::vector<std::string_view> opciones;
            leer_codificaciones(valor, &opciones);
            for (std::string_view o : opciones) {
                e->pide_cierre = e->pide_cierre || iguales_sin_caso(o, "close");
                e->pide_persistencia = e->pide_persistencia || iguales_sin_caso(o, "keep-alive");
            }
        } else if (iguales_sin_caso(nombre, "Expect")) {
            // HTTP/1.0 clients do not know the interim answer.
            e->espera_continuar = e->http11 && iguales_sin_caso(valor, "100-continue");
        } else if (iguales_sin_caso(nombre, "Host")) {
            ++anfitriones;
            anfitrion_bueno = anfitrion_bueno && anfitrion_valido(valor);
            // An absolute target names the host the request is for.
            if (!autoridad.empty()) valor = autoridad;
        } else if (iguales_sin_caso(nombre, "Referer")) {
            if (e->referente.empty()) e->referente = valor;
        } else if (iguales_sin_caso(nombre, "User-Agent")) {
            if (e->agente.empty()) e->agente = valor;
        }
        e->cabecera.append(nombre).append(": ").append(valor).append("\r\n");
    }
    e->cabecera.append("\r\n");
    if (anfitriones > 1 || !anfitrion_bueno || (anfitriones == 0 && e->http11)) return 400;
    if (transferencia) {
        // Both framings at once, or chunked from a client too old to send
        // it, leave the body's end in doubt.
        if (con_largo || !e->http11) return 400;
        if (codificaciones.size() != 1 || !iguales_sin_caso(codificaciones[0], "chunked")) return 411;
        e->troceado = true;
    }
    return 0;
}

// Empty lines before the request line are skipped, as HTTP/1.1 asks.
size_t saltar_lineas_vacias(std::string_view r) {
    size_t i = 0;
    for (;;) {
        if (r.substr(i, 1) == "\n") i += 1;
        else if (r.substr(i, 2) == "\r\n") i += 2;
        else return i;
    }
}

// A chunk's size line, its CR LF removed: hexadecimal digits, then maybe
// extensions, which are ignored.  0 with the size in *tamano, else the
// status to answer; `cabe` is how much more body the limit allows.
int leer_tamano(std::string_view linea, long cabe, long* tamano) {
    size_t i = 0;
    long n = 0;
    for (; i < linea.size() && es_hex(linea[i]); ++i) {
        n = n * 16 + (isdigit(static_cast<unsigned char>(linea[i])) ? linea[i] - '0'
                                                                      : tolower(static_cast<unsigned char>(linea[i])) - 'a' + 10);
        if (n > cabe) return 413;
    }
    if (i == 0) return 400;
    std::string_view extension = recortar(linea.substr(i));
    if (!extension.empty() && extension.front() != ';') return 400;
    if (std::any_of(extension.begin(), extension.end(), [](char c) {
            return (static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 127;
        }))
        return 400;
    *tamano = n;
    return 0;
}

// One trailer line, its CR LF removed: a field line, discarded.
bool remolque_valido(std::string_view linea) {
    size_t dp = linea.find(':');
    if (dp == std::string_view::npos || dp == 0) return false;
    std::string_view nombre = linea.substr(0, dp);
    return std::all_of(nombre.begin(), nombre.end(), es_token);
}

// A line of the chunked framing ending at CR LF; a bare LF is refused, as
// a peer in front may read it differently.  npos while it has not arrived.
size_t fin_de_linea(std::string_view resto, int* error) {
    size_t f = resto.find('\n');
    if (f == std::string_view::npos) return f;
    if (f == 0 || resto[f - 1] != '\r') *error = 400;
    return f;
}

// Decodes what has arrived of a chunked body.  The decoded bytes stay right
// after the head; only the undecoded rest is ever moved, so the work and the
// memory stay linear in the body.
void decodificar(Encuadre* e, std::string* entrada, const Limites& limites) {
    using Trozo = Encuadre::Trozo;
    std::string& s = *entrada;
    size_t escrito = e->largo_cabecera + static_cast<size_t>(e->largo_cuerpo);
    size_t pos = escrito;
    for (bool avanza = true; avanza && e->error == 0 && e->trozo != Trozo::hecho;) {
        std::string_view resto(s.data() + pos, s.size() - pos);
        avanza = false;
        switch (e->trozo) {
            case Trozo::tamano: {
                size_t f = fin_de_linea(resto, &e->error);
                if (std::min(f, resto.size()) > kMaxLineaTrozo) e->error = 400;
                if (f == std::string_view::npos || e->error != 0) break;
                long n = 0;
                e->error = leer_tamano(resto.substr(0, f - 1), limites.max_cuerpo - e->largo_cuerpo, &n);
                pos += f + 1;
                e->falta = n;
                e->trozo = n == 0 ? Trozo::remolque : Trozo::datos;
                avanza = true;
                break;
            }
            case Trozo::datos: {
                size_t n = std::min(resto.size(), static_cast<size_t>(e->falta));
                if (n == 0) break;
                if (escrito != pos) memmove(&s[escrito], &s[pos], n);
                escrito += n;
                pos += n;
                e->falta -= static_cast<long>(n);
                e->largo_cuerpo += static_cast<long>(n);
                if (e->falta == 0) e->trozo = Trozo::fin_datos;
                avanza = true;
                break;
            }
            case Trozo::fin_datos:
                if (!resto.empty() && resto[0] != '\r') e->error = 400;
                if (resto.size() < 2 || e->error != 0) break;
                if (resto[1] != '\n') {
                    e->error = 400;
                    break;
                }
                pos += 2;
                e->trozo = Trozo::tamano;
                avanza = true;
                break;
            case Trozo::remolque: {
                size_t f = fin_de_linea(resto, &e->error);
                size_t largo = f == std::string_view::npos ? resto.size() : f + 1;
                if (e->remolque + largo > limites.max_cabecera) e->error = 431;
                if (f == std::string_view::npos || e->error != 0) break;
                e->remolque += largo;
                std::string_view linea = resto.substr(0, f - 1);
                if (linea.empty()) e->trozo = Trozo::hecho;
                else if (!remolque_valido(linea)) e->error = 400;
                pos += largo;
                avanza = true;
                break;
            }
            case Trozo::hecho: break;
        }
    }
    if (e->error != 0) return;
    if (e->trozo == Trozo::hecho) {
        // What follows the body is the start of the next request.
        s.erase(escrito, pos - escrito);
        e->cuerpo_completo = true;
        return;
    }
    s.erase(escrito, pos - escrito);
}

}  // namespace

Encuadre examinar(std::string_view recibido, size_t examinado, const Limites& limites) {
    Encuadre e;
    size_t inicio = saltar_lineas_vacias(recibido);
    // The blank line may straddle what was already examined: back up over it.
    size_t fin = fin_de_cabecera(recibido, std::max(inicio, examinado > 3 ? examinado - 3 : 0));
    if (fin == std::string_view::npos) {
        e.error = error_antes_del_fin(recibido, inicio, limites);
        return e;
    }
    e.cabecera_completa = true;
    e.largo_cabecera = fin;
    // Everything up to the head's last byte might have arrived first.
    e.error = error_antes_del_fin(recibido.substr(0, fin - 1), inicio, limites);
    if (e.error == 0 && fin > limites.max_cabecera) e.error = 431;
    if (e.error != 0) return e;
    e.error = examinar_cabecera(recibido.substr(inicio, fin - inicio), &e);
    if (e.error == 0 && e.largo_cuerpo > limites.max_cuerpo) e.error = 413;
    return e;
}

bool seguir_cuerpo(Encuadre* e, std::string* entrada, const Limites& limites) {
    if (e->error != 0 || e->cuerpo_completo) return true;
    if (e->troceado) decodificar(e, entrada, limites);
    else e->cuerpo_completo = entrada->size() - e->largo_cabecera >= static_cast<size_t>(e->largo_cuerpo);
    return e->error != 0 || e->cuerpo_completo;
}

std::string pedido_completo(Encuadre* e, std::string* entrada) {
    std::string texto = std::move(e->cabecera);
    if (e->troceado) texto.insert(texto.size() - 2, "Content-Length: " + std::to_string(e->largo_cuerpo) + "\r\n");
    size_t usado = e->largo_cabecera + static_cast<size_t>(e->largo_cuerpo);
    texto.append(*entrada, e->largo_cabecera, static_cast<size_t>(e->largo_cuerpo));
    entrada->erase(0, usado);
    return texto;
}

}  // namespace zs
