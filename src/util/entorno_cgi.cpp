#include "util/entorno_cgi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <utility>

namespace zodere4 {
namespace {

// A fixed search path: the host's own is never handed on.
constexpr const char* kPath = "/usr/local/bin:/usr/bin:/bin";
constexpr const char* kPrefijoEntorno = "server.cgi.entorno.";

class Entorno {
public:
    // Sets or replaces a variable, keeping its first place.
    void poner(std::string_view nombre, std::string_view valor) {
        for (auto& v : vars_) {
            if (v.first == nombre) {
                v.second = valor;
                return;
            }
        }
        vars_.emplace_back(nombre, valor);
    }
    void volcar(std::vector<std::string>& envp) const {
        envp.clear();
        for (const auto& v : vars_) envp.push_back(v.first + "=" + v.second);
    }

private:
    std::vector<std::pair<std::string, std::string>> vars_;
};

bool tiene_salto(std::string_view v) { return v.find_first_of("\r\n") != std::string_view::npos; }

bool es_alnum(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// HTTP_ name of a request header, or empty when none is given for it.  Only
// letters, digits and '-' make a name: with '_' too, "X_A" could pose as
// "X-A"; and Proxy is left out so no program takes it for HTTP_PROXY.
std::string nombre_http(std::string_view cabecera) {
    if (cabecera.empty() || !std::all_of(cabecera.begin(), cabecera.end(), [](char c) { return es_alnum(c) || c == '-'; }))
        return {};
    std::string n = "HTTP_";
    for (char c : cabecera) n += c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    for (const char* fuera : {"HTTP_AUTHORIZATION", "HTTP_PROXY_AUTHORIZATION", "HTTP_CONTENT_TYPE",
                              "HTTP_CONTENT_LENGTH", "HTTP_PROXY"})
        if (n == fuera) return {};
    return n;
}

// One variable per request header name, several lines of one name joined
// with ", " in the order received.
void poner_cabeceras(const peticion* pet, Entorno& e) {
    std::vector<const clave_valor*> recibidas;
    for (const clave_valor* c = pet->cabecera; c != nullptr && c->clave != nullptr; c = c->siguiente)
        recibidas.push_back(c);
    std::vector<std::pair<std::string, std::string>> http;
    for (auto it = recibidas.rbegin(); it != recibidas.rend(); ++it) {
        std::string n = nombre_http((*it)->clave);
        if (n.empty() || tiene_salto((*it)->valor)) continue;
        auto igual = std::find_if(http.begin(), http.end(), [&](const auto& v) { return v.first == n; });
        if (igual == http.end()) http.emplace_back(n, (*it)->valor);
        else igual->second.append(", ").append((*it)->valor);
    }
    for (const auto& v : http) e.poner(v.first, v.second);
}

bool es_nombre_de_variable(std::string_view n) {
    if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
    return std::all_of(n.begin(), n.end(), [](char c) { return es_alnum(c) || c == '_'; });
}

// server.cgi.entorno.NOMBRE settings, the last line of a name winning (the
// list is newest first).  They take the place of a variable of that name.
void poner_ajustes(clave_valor* param, Entorno& e) {
    std::vector<std::string> puestos;
    const std::size_t largo_prefijo = std::strlen(kPrefijoEntorno);
    for (clave_valor* c = param; c != nullptr && c->clave != nullptr; c = c->siguiente) {
        std::string_view clave = c->clave;
        if (!clave.starts_with(kPrefijoEntorno)) continue;
        std::string nombre(clave.substr(largo_prefijo));
        if (!es_nombre_de_variable(nombre) || tiene_salto(c->valor)) continue;
        if (std::find(puestos.begin(), puestos.end(), nombre) != puestos.end()) continue;
        puestos.push_back(nombre);
        e.poner(nombre, c->valor);
    }
}

// The program's physical path, which may be absolute (a CGI folder set
// outside the root) or taken from the working directory, the root.
std::string en_la_raiz(std::string_view raiz, std::string_view ruta) {
    if (ruta.starts_with('/')) return std::string(ruta);
    if (ruta.starts_with("./")) ruta.remove_prefix(2);
    std::string r(raiz);
    if (!r.ends_with('/')) r += '/';
    return r.append(ruta);
}

bool tiene_punto_punto(std::string_view ruta) {
    for (;;) {
        std::size_t barra = ruta.find('/');
        if (ruta.substr(0, barra) == "..") return true;
        if (barra == std::string_view::npos) return false;
        ruta.remove_prefix(barra + 1);
    }
}

// The path info taken under the root: a leading "//etc/passwd" names
// root/etc/passwd, never the host's own file.  Empty when a ".." segment
// would climb out of the root; then the variable is left out.
std::string traducir_path_info(std::string_view raiz, std::string_view path_info) {
    if (raiz.empty() || tiene_punto_punto(path_info)) return {};
    while (raiz.size() > 1 && raiz.ends_with('/')) raiz.remove_suffix(1);
    std::size_t barras = path_info.find_first_not_of('/');
    path_info.remove_prefix(barras == std::string_view::npos ? path_info.size() : barras);
    std::string r(raiz);
    if (!r.ends_with('/')) r += '/';
    return r.append(path_info);
}

}  // namespace

bool entorno_estandar(const DatosCgi& d, std::vector<std::string>& envp) {
    const peticion* pet = d.pet;
    std::string_view recurso = pet->recurso;
    std::size_t q = recurso.find('?');
    std::string_view query = q == std::string_view::npos ? std::string_view() : recurso.substr(q + 1);
    if (tiene_salto(recurso) || tiene_salto(d.script_name) || tiene_salto(d.path_info)) return false;

    Entorno e;
    e.poner("GATEWAY_INTERFACE", "CGI/1.1");
    e.poner("REQUEST_METHOD", pet->metodo);
    e.poner("QUERY_STRING", query);
    e.poner("REQUEST_URI", recurso);
    e.poner("SCRIPT_NAME", d.script_name);
    if (!d.path_info.empty()) {
        e.poner("PATH_INFO", d.path_info);
        std::string traducida = traducir_path_info(d.raiz, d.path_info);
        if (!traducida.empty()) e.poner("PATH_TRANSLATED", traducida);
    }
    e.poner("SCRIPT_FILENAME", en_la_raiz(d.raiz, d.programa));
    e.poner("DOCUMENT_ROOT", d.raiz);
    if (d.con_cuerpo) {
        if (pet->largo > 0) e.poner("CONTENT_LENGTH", std::to_string(pet->largo));
        const char* tipo = util_buscar_case(pet->cabecera, "Content-Type");
        if (tipo != nullptr && !tiene_salto(tipo)) e.poner("CONTENT_TYPE", tipo);
    }
    e.poner("SERVER_SOFTWARE", "tavorin web server 1.0");
    if (d.con != nullptr && d.con->servidor[0] != '\0') e.poner("SERVER_NAME", d.con->servidor);
    const char* puerto = util_buscar(d.param, "server.puerto");
    if (d.con != nullptr && d.con->puerto_servidor > 0) e.poner("SERVER_PORT", std::to_string(d.con->puerto_servidor));
    else e.poner("SERVER_PORT", puerto != nullptr ? puerto : "");
    if (d.con != nullptr && d.con->https) {
        e.poner("HTTPS", "on");
        e.poner("REQUEST_SCHEME", "https");
    }
    if (pet->protocolo[0] != '\0') e.poner("SERVER_PROTOCOL", std::string(pet->protocolo) + "/" + pet->version);
    if (d.con != nullptr && d.con->cliente[0] != '\0') {
        e.poner("REMOTE_ADDR", d.con->cliente);
        if (d.con->puerto_cliente > 0) e.poner("REMOTE_PORT", std::to_string(d.con->puerto_cliente));
    }
    e.poner("REDIRECT_STATUS", "200");
    e.poner("PATH", kPath);
    poner_cabeceras(pet, e);
    poner_ajustes(d.param, e);
    e.volcar(envp);
    // Nothing taken from the host's fixed-width fields may break a line either.
    return std::none_of(envp.begin(), envp.end(), [](const std::string& v) { return tiene_salto(v); });
}

}  // namespace zodere4
