// What the host adds to the library's answers: HEAD served as a GET without
// its body, and for static files conditional requests and byte ranges.
#include <algorithm>
#include <cctype>
#include <climits>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>

#include "servidor.h"
#include "semantica.h"
#include "texto.h"

namespace zs {
namespace {

// Seconds since the epoch of an HTTP date in any of the three forms a
// recipient must accept, or -1.
time_t leer_fecha(const char* texto) {
    static const char* const kFormas[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                          "%a %b %e %H:%M:%S %Y"};
    for (const char* forma : kFormas) {
        tm t{};
        const char* fin = strptime(texto, forma, &t);
        if (fin != nullptr && *fin == '\0') return timegm(&t);
    }
    return -1;
}

// Digits only; a number too large for a long saturates, which no body reaches.
bool leer_numero(std::string_view s, long* n) {
    if (s.empty()) return false;
    long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v > (LONG_MAX - (c - '0')) / 10 ? LONG_MAX : v * 10 + (c - '0');
    }
    *n = v;
    return true;
}

enum class Rango { ninguno, parcial, insatisfacible };

// One "bytes=" range of a body of `total` bytes, as [*desde, *hasta].  A
// malformed Range and several ranges are answered with the whole body.
Rango leer_rango(std::string_view valor, long total, long* desde, long* hasta) {
    size_t igual = valor.find('=');
    if (igual == std::string_view::npos || !iguales_sin_caso(recortar(valor.substr(0, igual)), "bytes"))
        return Rango::ninguno;
    std::string_view rango = recortar(valor.substr(igual + 1));
    size_t guion = rango.find('-');
    if (guion == std::string_view::npos || rango.find(',') != std::string_view::npos) return Rango::ninguno;
    std::string_view primero = rango.substr(0, guion), ultimo = rango.substr(guion + 1);
    long a = 0, b = 0;
    if (primero.empty()) {
        if (!leer_numero(ultimo, &b)) return Rango::ninguno;
        if (b == 0 || total == 0) return Rango::insatisfacible;
        *desde = b >= total ? 0 : total - b;
        *hasta = total - 1;
        return Rango::parcial;
    }
    if (!leer_numero(primero, &a)) return Rango::ninguno;
    if (ultimo.empty()) b = LONG_MAX;
    else if (!leer_numero(ultimo, &b) || b < a) return Rango::ninguno;
    if (a >= total) return Rango::insatisfacible;
    *desde = a;
    *hasta = b >= total ? total - 1 : b;
    return Rango::parcial;
}

// Removes every pair named `clave` in any letter case.
void borrar_sin_caso(clave_valor* lista, const char* clave) {
    for (;;) {
        const clave_valor* n = lista;
        while (n != nullptr && n->clave != nullptr && strcasecmp(n->clave, clave) != 0) n = n->siguiente;
        if (n == nullptr || n->clave == nullptr) return;
        std::string exacta = n->clave;
        util_borrar_clave(lista, exacta.c_str());
    }
}

void soltar_cuerpo(respuesta* res) {
    free(res->cuerpo);
    res->cuerpo = nullptr;
    res->largo = 0;
}

void poner_estado(respuesta* res, int estado, const char* mensaje) {
    res->estado = estado;
    snprintf(res->mensaje, sizeof res->mensaje, "%s", mensaje);
}

// One entity tag of a list: W/ for a weak one, then the quoted opaque part.
struct Etiqueta {
    bool debil = false;
    std::string_view opaca;  // with its quotes
};

// The next tag of an If-Match or If-None-Match list, from *lista on; false
// at its end or at anything that is not a tag, which ends the list.
bool siguiente_etiqueta(std::string_view* lista, Etiqueta* e) {
    std::string_view& v = *lista;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == ',')) v.remove_prefix(1);
    e->debil = v.starts_with("W/");
    if (e->debil) v.remove_prefix(2);
    if (v.empty() || v.front() != '"') return false;
    size_t cierre = v.find('"', 1);
    if (cierre == std::string_view::npos) return false;
    e->opaca = v.substr(0, cierre + 1);
    v.remove_prefix(cierre + 1);
    return true;
}

// Whether a list of tags, or "*", names the version `propia` (a tag as the
// answer carries it, null when it has none).  The weak comparison ignores
// W/ on either side; the strong one takes strong tags only.
bool lista_nombra(std::string_view lista, const char* propia, bool fuerte) {
    if (recortar(lista) == "*") return true;
    std::string_view mia = propia != nullptr ? propia : "";
    Etiqueta nuestra;
    if (!siguiente_etiqueta(&mia, &nuestra)) return false;
    Etiqueta e;
    while (siguiente_etiqueta(&lista, &e))
        if (e.opaca == nuestra.opaca && (!fuerte || (!e.debil && !nuestra.debil))) return true;
    return false;
}

// The conditions of a static file's GET or HEAD, in the order they are
// evaluated: If-Match first (412 when it names no version of ours), then
// If-None-Match, which when present replaces If-Modified-Since.
enum class Condicion { servir, no_modificado, fallida };

Condicion evaluar_condiciones(const peticion* pet, respuesta* res) {
    const char* propia = util_buscar(res->cabecera, "ETag");
    std::string si_coincide = unir_valores(pet->cabecera, "If-Match");
    if (!si_coincide.empty() && !lista_nombra(si_coincide, propia, true)) return Condicion::fallida;
    if (util_buscar_case(pet->cabecera, "If-None-Match") != nullptr)
        return lista_nombra(unir_valores(pet->cabecera, "If-None-Match"), propia, false) ? Condicion::no_modificado
                                                                                        : Condicion::servir;
    // If-Modified-Since not older than the file: the client's copy is
    // current.  A date in the future or one that does not parse is no
    // condition at all.
    const char* desde = util_buscar_case(pet->cabecera, "If-Modified-Since");
    const char* modificado = util_buscar(res->cabecera, "Last-Modified");
    if (desde == nullptr || modificado == nullptr) return Condicion::servir;
    time_t t_desde = leer_fecha(desde), t_modificado = leer_fecha(modificado);
    return t_desde >= 0 && t_modificado >= 0 && t_desde <= time(nullptr) && t_desde >= t_modificado
               ? Condicion::no_modificado
               : Condicion::servir;
}

// If-Range: the part only of the very version the client holds, named by
// its strong tag or by its exact Last-Modified.
bool misma_version(const char* si_rango, respuesta* res) {
    std::string_view v = recortar(si_rango);
    if (v.starts_with('"') || v.starts_with("W/")) {
        const char* propia = util_buscar(res->cabecera, "ETag");
        Etiqueta e;
        return propia != nullptr && siguiente_etiqueta(&v, &e) && recortar(v).empty() && !e.debil &&
               lista_nombra(e.opaca, propia, true);
    }
    const char* modificado = util_buscar(res->cabecera, "Last-Modified");
    return modificado != nullptr && v == modificado;
}

// The whole body, a part of it, or none, for a single Range.
Parte aplicar_rango(const peticion* pet, respuesta* res, long total) {
    Parte todo{0, total};
    const char* pedido = util_buscar_case(pet->cabecera, "Range");
    if (pedido == nullptr) return todo;
    const char* si_rango = util_buscar_case(pet->cabecera, "If-Range");
    if (si_rango != nullptr && !misma_version(si_rango, res)) return todo;
    long desde = 0, hasta = 0;
    char contenido[80];
    Parte parte;
    switch (leer_rango(pedido, total, &desde, &hasta)) {
        case Rango::ninguno: return todo;
        case Rango::insatisfacible:
            poner_estado(res, 416, "Range Not Satisfiable");
            snprintf(contenido, sizeof contenido, "bytes */%ld", total);
            parte = {0, 0};
            break;
        case Rango::parcial:
            poner_estado(res, 206, "Partial Content");
            snprintf(contenido, sizeof contenido, "bytes %ld-%ld/%ld", desde, hasta, total);
            parte = {desde, hasta - desde + 1};
            break;
    }
    util_agregar_content(res->cabecera, parte.largo);
    util_agregar(res->cabecera, "Content-Range", contenido);
    return parte;
}

}  // namespace

bool de_head_a_get(peticion* pet) {
    if (strcmp(pet->metodo, "HEAD") != 0) return false;
    snprintf(pet->metodo, sizeof pet->metodo, "%s", "GET");
    return true;
}

bool linea_de_head(std::string_view texto) { return texto.starts_with("HEAD "); }

int estado_del_metodo(std::string_view texto) {
    std::string_view linea = texto.substr(0, texto.find("\r\n"));
    std::string_view metodo = linea.substr(0, linea.find(' '));
    std::string_view resto = linea.substr(std::min(linea.size(), metodo.size() + 1));
    std::string_view recurso = resto.substr(0, resto.find(' '));
    for (std::string_view m : {"GET", "HEAD", "POST"})
        if (metodo == m) return 0;
    if (metodo == "OPTIONS" && recurso == "*") return 200;
    for (std::string_view m : {"PUT", "DELETE", "PATCH", "CONNECT", "TRACE", "OPTIONS"})
        if (metodo == m) return 405;
    return 501;
}

bool es_archivo_estatico(int camino, const peticion* pet) {
    return camino == UTIL_CAMINO_ARCHIVO && strcmp(pet->metodo, "GET") == 0;
}

std::string unir_valores(clave_valor* cabecera, const char* nombre) {
    std::string valores;
    // Newest first in the list: joined back in the order they were sent.
    for (const clave_valor* n = cabecera; n != nullptr && n->clave != nullptr; n = n->siguiente) {
        if (strcasecmp(n->clave, nombre) != 0) continue;
        valores.insert(0, valores.empty() ? std::string(n->valor) : std::string(n->valor) + ", ");
    }
    return valores;
}

std::string etiqueta_de(const struct stat& st, const char* variante) {
    unsigned long long mtime = static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL +
                               static_cast<unsigned long long>(st.st_mtim.tv_nsec);
    // Made for every static answer: hex by to_chars, not a formatted print.
    char texto[3 * 16 + 4];
    char* p = texto;
    *p++ = '"';
    for (unsigned long long n : {static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_size),
                                 mtime}) {
        if (p != texto + 1) *p++ = '-';
        p = std::to_chars(p, texto + sizeof texto, n, 16).ptr;
    }
    std::string etiqueta(texto, p);
    if (variante != nullptr) etiqueta.append("-").append(variante);
    return etiqueta += '"';
}

Parte ajustar_archivo(const peticion* pet, respuesta* res, long total, bool head) {
    util_agregar(res->cabecera, "Accept-Ranges", "bytes");
    switch (evaluar_condiciones(pet, res)) {
        case Condicion::servir: break;
        case Condicion::no_modificado:
            poner_estado(res, 304, "Not Modified");
            // A 304 has no body; it describes none either.
            util_borrar_clave(res->cabecera, "Content-Length");
            util_borrar_clave(res->cabecera, "Content-Type");
            util_borrar_clave(res->cabecera, "Content-Encoding");
            return {0, 0};
        case Condicion::fallida:
            poner_estado(res, 412, "Precondition Failed");
            util_agregar_content(res->cabecera, 0);
            util_borrar_clave(res->cabecera, "Content-Type");
            util_borrar_clave(res->cabecera, "Content-Encoding");
            return {0, 0};
    }
    // Ranges are defined for GET only.
    if (head) return {0, total};
    return aplicar_rango(pet, res, total);
}

void completar_respuesta(const peticion* pet, respuesta* res, bool estatico, bool head) {
    if (estatico && res->estado == 200) {
        long total = res->cuerpo != nullptr ? res->largo : 0;
        Parte p = ajustar_archivo(pet, res, total, head);
        if (p.largo == 0) {
            soltar_cuerpo(res);
        } else if (p.largo < total) {
            memmove(res->cuerpo, static_cast<char*>(res->cuerpo) + p.desde, static_cast<size_t>(p.largo));
            res->largo = p.largo;
        }
    }
    if (head) soltar_cuerpo(res);
    // These statuses end with the head (RFC 9110 6.4.1): bytes after it,
    // which a module may have set, would reach the client as the next answer.
    bool informativo = res->estado >= 100 && res->estado < 200;
    if (informativo || res->estado == 204 || res->estado == 304) {
        soltar_cuerpo(res);
        borrar_sin_caso(res->cabecera, "Content-Length");
        borrar_sin_caso(res->cabecera, res->estado == 304 ? "Content-Type" : "Transfer-Encoding");
    }
}

}  // namespace zs
