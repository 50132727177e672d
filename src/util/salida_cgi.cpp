// CGI output: capture from a pipe and parsing into a response.
#include "util/salida_cgi_impl.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "util/traza.h"

namespace zodere4 {

namespace {

const char* texto(const char* s) { return s != nullptr ? s : "(null)"; }

// A name or a value keeps at most this many characters.
constexpr std::size_t kMaxCampo = 1023;

// The largest capture whose size still fits the int of util_leer_salida.
constexpr std::size_t kMaxTamanioInt = (static_cast<std::size_t>(INT_MAX) / kBloque) * kBloque;

std::size_t redondear_a_bloque(std::size_t n) { return (n + kBloque - 1) / kBloque * kBloque; }

}  // namespace

Captura::~Captura() { std::free(datos_); }

bool Captura::iniciar() {
    datos_ = static_cast<char*>(std::calloc(1, kBloque));
    if (datos_ == nullptr) return false;
    tamanio_ = kBloque;
    usado_ = 0;
    return true;
}

bool Captura::asegurar_espacio(std::size_t tope) {
    if (datos_ == nullptr) return false;
    if (espacio() > 0) return true;
    if (usado_ >= tope) return false;
    // Doubling keeps the total copying linear in the output size.
    std::size_t nuevo = std::min(tamanio_ * 2, redondear_a_bloque(tope + 1));
    if (nuevo <= tamanio_) return false;
    // The new room is not zeroed here: only the byte after the data must be
    // zero while reading, and soltar() clears the rest for its taker.
    char* p = static_cast<char*>(std::realloc(datos_, nuevo));
    if (p == nullptr) return false;
    datos_ = p;
    tamanio_ = nuevo;
    return true;
}

bool Captura::agregar(const char* p, std::size_t n) {
    while (n > 0) {
        if (!asegurar_espacio(SIZE_MAX / 4)) return false;
        std::size_t k = std::min(n, espacio());
        std::memcpy(libre(), p, k);
        avanzar(k);
        p += k;
        n -= k;
    }
    return true;
}

char* Captura::soltar() {
    if (datos_ != nullptr) std::memset(datos_ + usado_, 0, tamanio_ - usado_);
    char* p = datos_;
    datos_ = nullptr;
    usado_ = tamanio_ = 0;
    return p;
}

namespace {

// RFC 9110 token characters: what a header name may hold.
bool es_tchar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// A value may hold TAB and bytes from 0x80 up, never another control byte.
bool es_byte_de_valor(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

bool iguales_sin_caso(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Lines that frame the answer on the wire: the server sets its own, and a
// program's would misframe the body for the client or a proxy.
bool es_encuadre(std::string_view nombre) {
    return iguales_sin_caso(nombre, "Content-Length") || iguales_sin_caso(nombre, "Transfer-Encoding") ||
           iguales_sin_caso(nombre, "Connection");
}

// Statuses whose answers end with their head: no body, and for 1xx and
// 204 no Content-Length either (RFC 9110 6.4.1, 8.6).  Bytes sent after
// such a head would reach a client or a proxy as the next answer.
bool sin_cuerpo(int estado) { return (estado >= 100 && estado < 200) || estado == 204 || estado == 304; }

// The lines a program's 304 keeps: those that update the answer a cache
// holds (RFC 9110 15.4.5).  A line that describes a body would overwrite
// the stored one's with a description of nothing.
bool cabe_en_304(std::string_view nombre) {
    for (std::string_view n : {"ETag", "Cache-Control", "Expires", "Vary", "Content-Location", "Date"})
        if (iguales_sin_caso(nombre, n)) return true;
    return false;
}

// Lines an answer holds once (neither is a list): the response's own is
// kept, so a program can put neither another clock beside the server's
// Date nor a second name beside its Server.
bool es_unica(std::string_view nombre) {
    return iguales_sin_caso(nombre, "Date") || iguales_sin_caso(nombre, "Server");
}

}  // namespace

CabeceraCgi analizar_cabecera_cgi(const char* datos, std::size_t n) {
    CabeceraCgi cab;
    std::string_view resto(datos != nullptr ? datos : "", datos != nullptr ? n : 0);
    std::size_t i = 0;
    auto fallar = [&](const char* por_que) {
        cab.error = por_que;
        cab.inicio_cuerpo = i;
        return cab;
    };
    for (;;) {
        if (resto.substr(i, 1) == "\n") {
            cab.inicio_cuerpo = i + 1;
            return cab;
        }
        if (resto.substr(i, 2) == "\r\n") {
            cab.inicio_cuerpo = i + 2;
            return cab;
        }
        std::size_t fin = resto.find('\n', i);
        if (fin == std::string_view::npos) return fallar("falta la linea vacia tras la cabecera");
        std::string_view linea = resto.substr(i, fin - i);
        if (linea.ends_with('\r')) linea.remove_suffix(1);
        std::size_t dos_puntos = linea.find(':');
        if (dos_puntos == std::string_view::npos) return fallar("linea sin ':' en la cabecera");
        std::string_view clave = linea.substr(0, dos_puntos);
        if (clave.empty() || !std::all_of(clave.begin(), clave.end(), [](char c) { return es_tchar(c); }))
            return fallar("nombre de cabecera no valido");
        std::string_view valor = linea.substr(dos_puntos + 1);
        valor.remove_prefix(std::min(valor.find_first_not_of(' '), valor.size()));
        if (!std::all_of(valor.begin(), valor.end(), [](char c) { return es_byte_de_valor(c); }))
            return fallar("caracter de control en un valor de cabecera");
        // An over-long name or value is cut; its rest is passed over.
        cab.lineas.push_back({clave.substr(0, kMaxCampo), valor.substr(0, kMaxCampo)});
        i = fin + 1;
    }
}

namespace {

// Prints the output as the trace shows it: the text up to its first zero
// byte, with the values of secret header lines masked.  Written in pieces,
// so a large output is not copied once more for the trace.
void trazar_texto(const char* datos, std::size_t n, const CabeceraCgi& cab) {
    std::size_t largo_texto = datos != nullptr ? strnlen(datos, n) : 0;
    std::size_t pos = 0;
    for (const LineaCgi& l : cab.lineas) {
        if (!es_cabecera_secreta(l.clave)) continue;
        std::size_t off = static_cast<std::size_t>(l.valor.data() - datos);
        if (off < pos || off + l.valor.size() > largo_texto) continue;
        escribir_escapado({datos + pos, off - pos}, true);
        if (g_traza_activa) std::fputs(kMascara, stdout);
        // The mask also hides the part of an over-long value that was cut.
        pos = off + l.valor.size();
        while (pos < largo_texto && datos[pos] != '\r' && datos[pos] != '\n') ++pos;
    }
    escribir_escapado({datos + pos, largo_texto - pos}, true);
}

void trazar_buffer(const char* datos, std::size_t n, const CabeceraCgi& cab, const char* metodo) {
    zodere4::trazar_f("util_procesar_cabecera(): CGI,%s cgi buffer[", texto(metodo));
    trazar_texto(datos, n, cab);
    zodere4::trazar_f("]\n");
}

// The answer to output that must not reach the client: 502, no body, no
// added header.
void rechazar(respuesta* res, const char* metodo, const char* por_que) {
    zodere4::trazar_f("util_procesar_cabecera(): CGI,%s salida mal formada (%s), respuesta 502\n", texto(metodo), por_que);
    std::free(res->cuerpo);
    res->cuerpo = nullptr;
    res->largo = 0;
    res->estado = 502;
    std::snprintf(res->mensaje, sizeof res->mensaje, "%s", "Salida del programa mal formada");
    zodere4::trazar_f("util_procesar_cabecera(): fin!\n");
}

// Adds the header lines (the program's framing lines left out, a Date or
// Server the response already holds, Status too when `sin_status`, and on a
// 304 whatever it may not carry), the body [cuerpo, cuerpo + largo) and its
// Content-Length to `res`, writing the rest of the trace of the parse.  A
// status without body gets neither.
void aplicar_salida(respuesta* res, const CabeceraCgi& cab, const char* cuerpo, std::size_t largo,
                    const char* metodo, bool sin_status) {
    for (const LineaCgi& l : cab.lineas) {
        std::string clave(l.clave), valor(l.valor);
        if (es_encuadre(l.clave) || (sin_status && iguales_sin_caso(l.clave, "Status")) ||
            (res->estado == 304 && !cabe_en_304(l.clave)) ||
            (es_unica(l.clave) && util_buscar_case(res->cabecera, clave.c_str()) != nullptr)) {
            trazar("util_procesar_cabecera(): CGI,%s descarto [%s]=[%s]\n",
                   {texto(metodo), clave.c_str(), valor_para_traza(clave.c_str(), valor.c_str())});
            continue;
        }
        util_agregar(res->cabecera, clave.c_str(), valor.c_str());
        trazar("util_procesar_cabecera(): CGI,%s cabecera [%s]=[%s]\n",
               {texto(metodo), clave.c_str(), valor_para_traza(clave.c_str(), valor.c_str())});
    }
    if (sin_cuerpo(res->estado)) {
        zodere4::trazar_f("util_procesar_cabecera(): CGI,%s respuesta %d sin cuerpo, descarto %zu bytes\n", texto(metodo),
                    res->estado, largo);
        std::free(res->cuerpo);
        res->cuerpo = nullptr;
        res->largo = 0;
        zodere4::trazar_f("util_procesar_cabecera(): fin!\n");
        return;
    }
    // One spare zero byte, so the body also reads as text.
    char* nuevo = static_cast<char*>(std::calloc(largo + 1, 1));
    if (nuevo == nullptr) largo = 0;
    else if (largo > 0) std::memcpy(nuevo, cuerpo, largo);
    std::free(res->cuerpo);
    res->cuerpo = nuevo;
    res->largo = static_cast<long>(largo);

    char content99[50];
    std::snprintf(content99, sizeof content99, "%ld", res->largo);
    util_agregar(res->cabecera, "Content-Length", content99);

    zodere4::trazar_f("util_procesar_cabecera(): CGI,%s largo=[%ld] cuerpo[", texto(metodo), res->largo);
    if (largo > 0) escribir_escapado({nuevo, largo}, true);
    zodere4::trazar_f("]\n");
    zodere4::trazar_f("util_procesar_cabecera(): fin!\n");
}

const char* razon_estandar(int estado) {
    switch (estado) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 413: return "Content Too Large";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Content";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

// A Status value: three digits (a final status, 200 to 599), then nothing
// or one blank and a reason phrase.
bool leer_status(std::string_view v, int& estado, std::string& mensaje) {
    if (v.size() < 3 || !std::all_of(v.begin(), v.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    if (v.size() > 3 && v[3] != ' ') return false;
    estado = (v[0] - '0') * 100 + (v[1] - '0') * 10 + (v[2] - '0');
    if (estado < 200 || estado > 599) return false;
    std::string_view razon = v.size() > 4 ? v.substr(4) : std::string_view();
    mensaje = razon.empty() ? razon_estandar(estado) : std::string(razon);
    return true;
}

// A local path: one '/' first ("//" starts another host's address).
bool es_ruta_local(std::string_view v) { return v.starts_with('/') && !v.starts_with("//"); }

// Parses [datos, datos + n) into `res`.  The body runs to the end of the
// data, or to its first zero byte when `hasta_cero` (a caller that hands
// over only a zero-padded buffer cannot tell data zeros from padding).
void analizar_salida(respuesta* res, const char* datos, std::size_t n, const char* metodo, bool hasta_cero,
                     SalidaCgi& salida) {
    static const char kVacio[1] = {'\0'};
    if (datos == nullptr || n == 0) {
        datos = kVacio;
        n = 0;
    }
    if (hasta_cero) n = strnlen(datos, n);
    CabeceraCgi cab = analizar_cabecera_cgi(datos, n);
    trazar_buffer(datos, cab.error != nullptr ? cab.inicio_cuerpo : n, cab, metodo);
    if (cab.error != nullptr) {
        rechazar(res, metodo, cab.error);
        return;
    }
    std::size_t ini = std::min(cab.inicio_cuerpo, n);
    std::size_t largo = n - ini;
    if (salida.estandar) {
        const LineaCgi* status = nullptr;
        const LineaCgi* location = nullptr;
        for (const LineaCgi& l : cab.lineas) {
            if (iguales_sin_caso(l.clave, "Status")) status = &l;
            else if (iguales_sin_caso(l.clave, "Location")) location = &l;
        }
        int estado = 0;
        std::string mensaje;
        if (status != nullptr && !leer_status(status->valor, estado, mensaje)) {
            rechazar(res, metodo, "Status no valido");
            return;
        }
        if (location != nullptr && status == nullptr && largo == 0 && es_ruta_local(location->valor)) {
            salida.redireccion = std::string(location->valor);
            trazar("util_procesar_cabecera(): CGI,%s redireccion local a [%s]\n",
                   {texto(metodo), salida.redireccion.c_str()});
            zodere4::trazar_f("util_procesar_cabecera(): fin!\n");
            return;
        }
        if (status == nullptr && location != nullptr) {
            estado = 302;
            mensaje = "Found";
        }
        if (estado != 0) {
            res->estado = estado;
            std::snprintf(res->mensaje, sizeof res->mensaje, "%s", mensaje.c_str());
        }
    }
    aplicar_salida(res, cab, datos + ini, largo, metodo, salida.estandar);
}

}  // namespace

void procesar_salida_cgi(respuesta* res, const char* datos, std::size_t n, const char* metodo, SalidaCgi& salida) {
    if (res != nullptr) analizar_salida(res, datos, n, metodo, false, salida);
}

}  // namespace zodere4

using namespace zodere4;

extern "C" {

char* util_leer_salida(int fd, int* tamanio) {
    int descarte = 0;
    if (tamanio == nullptr) tamanio = &descarte;
    Captura c;
    if (!c.iniciar()) {
        *tamanio = 0;
        zodere4::trazar_f("util_leer_salida(): Error en asignacion de bloque de memoria!\n");
        return nullptr;
    }
    for (;;) {
        if (!c.asegurar_espacio(kMaxTamanioInt - 1)) {
            zodere4::trazar_f("util_leer_salida(): Error en asignacion de bloque de memoria!\n");
            break;
        }
        errno = 0;
        ssize_t lei = read(fd, c.libre(), c.espacio());
        if (lei > 0) {
            c.avanzar(static_cast<std::size_t>(lei));
            continue;
        }
        if (lei == 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A non-blocking descriptor: wait for data instead of spinning.
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
        }
        int e = errno;
        zodere4::trazar_f("util_leer_salida(): Error [%d,%s] leyendo de file descriptor [%d]\n", e, std::strerror(e), fd);
        break;
    }
    *tamanio = static_cast<int>(c.tamanio());
    return c.soltar();
}

void util_procesar_cabecera(respuesta* res, char* buffer, int tamanio, const char* metodo) try {
    if (res == nullptr) return;
    std::size_t n = tamanio > 0 ? static_cast<std::size_t>(tamanio) : 0;
    SalidaCgi por_defecto;
    analizar_salida(res, buffer, n, metodo, true, por_defecto);
} catch (...) {
    // Out of memory while parsing: the response keeps what it had.
}

}  // extern "C"
