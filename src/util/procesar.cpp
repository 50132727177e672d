// Request processing: static files, the CGI gateway, the not-found answer
// and 400 for other methods.
#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "util.h"
#include "util/ajustes_impl.h"
#include "util/archivos_impl.h"
#include "util/entorno_cgi.h"
#include "util/peticion_impl.h"
#include "util/proceso_cgi.h"
#include "util/salida_cgi_impl.h"
#include "util/traza.h"

namespace zodere4 {
namespace {

constexpr long kTiempoDefecto = 30;                      // seconds
constexpr long long kMaxSalidaDefecto = 64LL << 20;      // 64 MiB
constexpr long long kMaxSalidaTope = 1LL << 30;          // 1 GiB

// Reason phrases of the gateway's own failures.  These answers carry no body
// and no added header: whatever the program wrote is dropped, and the
// connection closes after the response.
constexpr const char* kMensajeTiempo = "Tiempo de espera agotado";                // 504
constexpr const char* kMensajeSalida = "Salida del programa demasiado grande";    // 502
constexpr const char* kMensajeInterno = "Error interno del servidor";             // 500

// A setting read as a whole decimal number; `defecto` when absent or not one.
long long numero_o(clave_valor* param, const char* clave, long long defecto) {
    const char* v = util_buscar(param, clave);
    if (v == nullptr || *v == '\0') return defecto;
    char* fin = nullptr;
    errno = 0;
    long long n = std::strtoll(v, &fin, 10);
    if (errno != 0 || fin == v || *fin != '\0') return defecto;
    return n;
}

long tiempo_limite_ms(clave_valor* param) {
    long long s = numero_o(param, "server.cgi.tiempo", kTiempoDefecto);
    if (s < 0) s = kTiempoDefecto;
    if (s > 24 * 3600) s = 24 * 3600;  // keeps the millisecond sums far from overflow
    return static_cast<long>(s * 1000);
}

std::size_t max_salida(clave_valor* param) {
    long long n = numero_o(param, "server.cgi.max.salida", kMaxSalidaDefecto);
    if (n <= 0) n = kMaxSalidaDefecto;
    if (n > kMaxSalidaTope) n = kMaxSalidaTope;
    return static_cast<std::size_t>(n);
}

// The URL path of the request, its target up to the first '?', decoded.
// False when it holds an encoded '/' or zero byte.
bool ruta_url(const peticion* pet, std::string& ruta) {
    std::string_view recurso = pet->recurso;
    ruta.clear();
    return decodificar_ruta(recurso.substr(0, recurso.find('?')), [&](char c) { ruta += c; });
}

// True when the path has a segment that is exactly "..".
bool tiene_segmento_punto_punto(std::string_view ruta) {
    for (;;) {
        std::size_t barra = ruta.find('/');
        if (ruta.substr(0, barra) == "..") return true;
        if (barra == std::string_view::npos) return false;
        ruta.remove_prefix(barra + 1);
    }
}

bool es_cgi(const AjustesPeticion& a, const peticion* pet) {
    return a.extension != nullptr && util_termina_con(pet->recurso_fisico, a.extension);
}

// What one call hands down its roads: the settings it reads are read once,
// when it begins.
struct Contexto {
    clave_valor* param;
    clave_valor* mime;
    const conexion* con;  // borrowed; null when the host told nothing
    const char* content;
    const char* content2;
    AjustesPeticion ajustes;
    const SinCopia* sin_copia = nullptr;  // null: every static body is read
};

// The CGI environment, in its fixed order; nothing of the host's own
// environment goes in.  `qry` is given for GET only.
std::vector<std::string> entorno_cgi(bool get, const std::string& qry, const char* content,
                                     const char* content2) {
    std::vector<std::string> e;
    e.emplace_back(get ? "REQUEST_METHOD=GET" : "REQUEST_METHOD=POST");
    if (get) e.push_back(qry);
    e.emplace_back(content);
    e.emplace_back("SERVER_SOFTWARE=tavorin web server 1.0");
    e.emplace_back("SERVER_NAME=127.0.0.1");
    e.emplace_back("GATEWAY_INTERFACE=CGI/1.0");
    e.emplace_back("SERVER_PROTOCOL=HTTP/1.1");
    e.emplace_back(content2);
    return e;
}

std::string query_string(std::string_view recurso) {
    std::string qry = "QUERY_STRING=";
    std::size_t q = recurso.find('?');
    if (q != std::string_view::npos) qry.append(recurso.substr(q + 1));
    return qry;
}

// The page a program that cannot be started answers with, as CGI output.
std::string pagina_error(int e, const char* recurso_fisico, const char* metodo) {
    char buf[2048];
    std::snprintf(buf, sizeof buf,
                  "Content-Type: text/html\r\n\r\n<!DOCTYPE html><body><p>Error [%d,%s] ejecutando [%s], metodo "
                  "%s</p></body></html>\n",
                  e, std::strerror(e), recurso_fisico, metodo);
    return buf;
}

void poner_estado(respuesta* res, int estado, const char* mensaje) {
    res->estado = estado;
    std::snprintf(res->mensaje, sizeof res->mensaje, "%s", mensaje);
}

// A program to run: its physical path and, in the standard mode, the URL
// path it answers for and the rest of the path after it.
struct Programa {
    std::string ruta;
    std::string script_name;
    std::string path_info;
    bool con_cuerpo = true;  // false on a local redirect
};

// Runs the program and makes its output the response.  Returns the local
// path a standard-mode program redirected to, or empty.
std::string correr_cgi(const Contexto& c, const peticion* pet, respuesta* res, const char* metodo,
                       const Programa& prog, const std::vector<std::string>& entorno) {
    std::vector<char*> envp;
    for (const std::string& v : entorno) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    char* argv[2] = {const_cast<char*>(prog.ruta.c_str()), nullptr};
    // A bare name runs from the working directory, never from PATH.
    std::string ruta = prog.ruta;
    if (ruta.find('/') == std::string::npos) ruta.insert(0, "./");

    // The standard mode hands the body on for every method, and never the
    // host's own standard input.
    bool con_entrada = c.ajustes.estandar || std::strcmp(metodo, "POST") == 0;
    bool con_cuerpo = con_entrada && prog.con_cuerpo && pet->cuerpo != nullptr && pet->largo > 0;
    OrdenCgi orden;
    orden.ruta = ruta.c_str();
    orden.argv = argv;
    orden.envp = envp.data();
    orden.con_entrada = con_entrada;
    orden.entrada = con_cuerpo ? static_cast<const char*>(pet->cuerpo) : nullptr;
    orden.largo_entrada = con_cuerpo ? static_cast<std::size_t>(pet->largo) : 0;
    orden.tiempo_ms = tiempo_limite_ms(c.param);
    orden.max_salida = max_salida(c.param);

    ProcesoCgi proceso(orden);
    Captura salida;
    SalidaCgi lectura;
    lectura.estandar = c.ajustes.estandar;
    FinCgi fin = salida.iniciar() ? proceso.ejecutar(salida) : FinCgi::error_sistema;
    if (fin == FinCgi::no_arranca) {
        std::string pagina = pagina_error(proceso.error(), prog.ruta.c_str(), metodo);
        if (!salida.agregar(pagina.data(), pagina.size())) fin = FinCgi::error_sistema;
    }
    switch (fin) {
    case FinCgi::completo:
    case FinCgi::no_arranca:
        procesar_salida_cgi(res, salida.datos(), salida.usado(), metodo, lectura);
        break;
    case FinCgi::tiempo_agotado:
        zodere4::trazar_f("util_procesar(): CGI,%s tiempo agotado, termino el proceso cgi\n", metodo);
        poner_estado(res, 504, kMensajeTiempo);
        break;
    case FinCgi::salida_excesiva:
        zodere4::trazar_f("util_procesar(): CGI,%s salida demasiado grande, termino el proceso cgi\n", metodo);
        poner_estado(res, 502, kMensajeSalida);
        break;
    case FinCgi::error_sistema:
        zodere4::trazar_f("util_procesar(): CGI,%s Error [%d,%s] preparando el proceso cgi\n", metodo, proceso.error(),
                    std::strerror(proceso.error()));
        poner_estado(res, 500, kMensajeInterno);
        break;
    }
    zodere4::trazar_f("util_procesar(): CGI,%s libero buffer\n", metodo);
    std::free(salida.soltar());
    zodere4::trazar_f("util_procesar(): CGI,%s espero por finalizacion de proceso cgi\n", metodo);
    proceso.esperar();
    zodere4::trazar_f("util_procesar(): CGI,%s finalizo proceso cgi\n", metodo);
    return lectura.redireccion;
}

// The working directory, which the host makes the document root.
std::string raiz_de_documentos() {
    std::vector<char> buf(4096);
    for (;;) {
        if (getcwd(buf.data(), buf.size()) != nullptr) return buf.data();
        if (errno != ERANGE || buf.size() > (1u << 20)) return ".";
        buf.resize(buf.size() * 2);
    }
}

bool es_archivo_regular(const std::string& ruta) {
    struct stat st;
    return stat(ruta.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Standard mode: the program a request names, its own path or the first
// segment of the path that ends with the CGI suffix and is a regular file
// in the CGI folder (the rest of the path is then its path info).
bool localizar_programa(const Contexto& c, const peticion* pet, const std::string& ruta, Programa& prog) {
    const char* ext = c.ajustes.extension;
    if (ext == nullptr) return false;
    if (es_cgi(c.ajustes, pet)) {
        if (!util_archivo_existe(pet->recurso_fisico)) return false;
        prog.ruta = pet->recurso_fisico;
        prog.script_name = std::strcmp(pet->recurso, "/") == 0 ? "/" : ruta;
        return true;
    }
    const char* dir = c.ajustes.directorio;
    for (std::size_t barra = ruta.find('/', 1); barra != std::string::npos; barra = ruta.find('/', barra + 1)) {
        std::string_view segmento(ruta.data(), barra);
        if (!util_termina_con(std::string(segmento).c_str(), ext)) continue;
        std::string fisico = std::string(dir != nullptr ? dir : "") + std::string(segmento);
        if (!es_archivo_regular(fisico)) continue;
        prog.ruta = fisico;
        prog.script_name = segmento;
        prog.path_info = ruta.substr(barra);
        return true;
    }
    return false;
}

// Maximum of local redirects followed in a row for one request.
constexpr int kMaxRedirecciones = 5;

void camino_get(const Contexto& c, const peticion* pet, respuesta* res, int redirecciones);

// Runs a program in the standard mode; follows its local redirect.
void correr_estandar(const Contexto& c, const peticion* pet, respuesta* res, const char* metodo, Programa prog,
                     int redirecciones) {
    prog.con_cuerpo = redirecciones == 0;
    std::string raiz = raiz_de_documentos();
    DatosCgi d;
    d.pet = pet;
    d.param = c.param;
    d.con = c.con;
    d.programa = prog.ruta;
    d.script_name = prog.script_name;
    d.path_info = prog.path_info;
    d.raiz = raiz;
    d.con_cuerpo = prog.con_cuerpo;
    std::vector<std::string> entorno;
    if (!entorno_estandar(d, entorno)) {
        zodere4::trazar_f("util_procesar(): CGI,%s salto de linea en la peticion, respuesta 400\n", metodo);
        poner_estado(res, 400, "Peticion Erronea");
        return;
    }
    trazar("util_procesar(): CGI,%s ejecuto [%s] path info [%s]\n",
           {metodo, prog.ruta.c_str(), prog.path_info.c_str()});
    std::string destino = correr_cgi(c, pet, res, metodo, prog, entorno);
    if (destino.empty()) return;
    if (redirecciones >= kMaxRedirecciones) {
        zodere4::trazar_f("util_procesar(): CGI,%s demasiadas redirecciones locales, respuesta 502\n", metodo);
        poner_estado(res, 502, "Demasiadas redirecciones locales");
        return;
    }
    // A GET of the new path, with the request's headers and without its body.
    peticion otra = *pet;
    std::snprintf(otra.metodo, sizeof otra.metodo, "%s", "GET");
    std::snprintf(otra.recurso, sizeof otra.recurso, "%s", destino.c_str());
    otra.largo = 0;
    otra.cuerpo = nullptr;
    mapear_recurso(&otra, c.ajustes);
    // A cut path would name another file or program.
    if (destino.size() >= sizeof otra.recurso - 1 || std::strlen(otra.recurso_fisico) >= sizeof otra.recurso_fisico - 1) {
        zodere4::trazar_f("util_procesar(): CGI,%s redireccion local demasiado larga, respuesta 502\n", metodo);
        poner_estado(res, 502, "Redireccion local demasiado larga");
        return;
    }
    camino_get(c, &otra, res, redirecciones + 1);
}

// The road of a request's resource, chosen in this one place for the
// processing and for the host (util_camino): on the decoded path, so no
// escape can hide a '..' segment or a program's name.
enum class Camino { erroneo, ausente, archivo, cgi, redireccion };

// With server.indice, a folder named without its final '/' is sent there,
// so that the index's relative links resolve inside it.  Not for a target
// with a ':' in its path (the mapping cuts it there, so the new target would
// name the same folder again) or with a control byte, which a Location
// line must not carry.
bool carpeta_sin_barra(const Contexto& c, const peticion* pet, const std::string& ruta) {
    if (c.ajustes.indice == nullptr || ruta.empty() || ruta.back() == '/') return false;
    std::string_view recurso = pet->recurso;
    std::string_view camino = recurso.substr(0, recurso.find('?'));
    if (camino.find(':') != std::string_view::npos ||
        std::any_of(recurso.begin(), recurso.end(), [](char ch) { return static_cast<unsigned char>(ch) < ' ' || ch == 127; }))
        return false;
    struct stat st;
    return stat(pet->recurso_fisico, &st) == 0 && S_ISDIR(st.st_mode);
}

// The 301 to the folder's own target: the path with its '/', the query kept.
void redirigir_a_carpeta(const peticion* pet, respuesta* res) {
    std::string_view recurso = pet->recurso;
    std::size_t q = std::min(recurso.find('?'), recurso.size());
    std::string destino(recurso.substr(0, q));
    destino += '/';
    destino.append(recurso.substr(q));
    poner_estado(res, 301, "Moved Permanently");
    util_agregar(res->cabecera, "Location", destino.c_str());
    util_agregar_content(res->cabecera, 0);
}

// For `archivo` the file's existence is left to the caller, which opens it
// first when it can; for `cgi` `prog` names the program (in the standard
// mode with its script name and path info).  `ruta` gets the decoded path.
Camino elegir_camino(const Contexto& c, const peticion* pet, std::string& ruta, Programa& prog) {
    if (!ruta_url(pet, ruta)) return Camino::erroneo;
    if (tiene_segmento_punto_punto(ruta)) return Camino::ausente;
    if (c.ajustes.estandar && localizar_programa(c, pet, ruta, prog)) return Camino::cgi;
    if (!es_cgi(c.ajustes, pet)) return carpeta_sin_barra(c, pet, ruta) ? Camino::redireccion : Camino::archivo;
    if (!util_archivo_existe(pet->recurso_fisico)) return Camino::ausente;
    prog.ruta = pet->recurso_fisico;
    return Camino::cgi;
}

// A static file: opened first where it can be, so that the open's one fstat
// serves both the existence test and the load; otherwise (a leading '/' is
// tested from the root but opened from the working folder) tested, then
// loaded.  `antes` is traced once the file is known to exist.
void servir_archivo(const Contexto& c, const peticion* pet, respuesta* res, const char* antes,
                    const char* si_falla) {
    Abierto abierto;
    bool abierto_ya = pet->recurso_fisico[0] != '/' && abrir_archivo(pet->recurso_fisico, &abierto, c.sin_copia);
    if (!abierto_ya && !util_archivo_existe(pet->recurso_fisico)) {
        cargar_no_encontrado(c.ajustes.no_encontrada, c.mime, res);
        return;
    }
    if (antes != nullptr) zodere4::trazar_f("%s", antes);
    bool cargado = abierto_ya ? cargar_archivo_abierto(res, c.mime, pet->recurso_fisico, abierto, c.sin_copia)
                              : util_cargar_archivo(res, c.mime, pet->recurso_fisico) != 0;
    if (!cargado) {
        zodere4::trazar_f("%s", si_falla);
        cargar_no_encontrado(c.ajustes.no_encontrada, c.mime, res);
    }
}

void camino_get(const Contexto& c, const peticion* pet, respuesta* res, int redirecciones) {
    zodere4::trazar_f("util_procesar(): GET\n");
    std::string ruta;
    Programa prog;
    switch (elegir_camino(c, pet, ruta, prog)) {
    case Camino::erroneo:
        zodere4::trazar_f("util_procesar(): GET, '/' o byte cero codificado en la ruta, respuesta 400\n");
        poner_estado(res, 400, "Peticion Erronea");
        return;
    case Camino::ausente:
        cargar_no_encontrado(c.ajustes.no_encontrada, c.mime, res);
        return;
    case Camino::archivo:
        servir_archivo(c, pet, res, nullptr, "util_procesar(): GET, cargar_archivo_noesta\n");
        return;
    case Camino::redireccion:
        zodere4::trazar_f("util_procesar(): GET, carpeta sin '/' final, respuesta 301\n");
        redirigir_a_carpeta(pet, res);
        return;
    case Camino::cgi:
        break;
    }
    zodere4::trazar_f("util_procesar(): GET, ejecuto cgi en metodo GET\n");
    if (c.ajustes.estandar) {
        correr_estandar(c, pet, res, "GET", std::move(prog), redirecciones);
        return;
    }
    std::string qry = query_string(pet->recurso);
    trazar("util_procesar(): GET, QUERY_STRING=[%s]\n", {qry.c_str()});
    correr_cgi(c, pet, res, "GET", prog, entorno_cgi(true, qry, c.content, c.content2));
}

void camino_post(const Contexto& c, const peticion* pet, respuesta* res) {
    zodere4::trazar_f("util_procesar(): POST\n");
    std::string ruta;
    Programa prog;
    switch (elegir_camino(c, pet, ruta, prog)) {
    case Camino::erroneo:
        zodere4::trazar_f("util_procesar(): POST, '/' o byte cero codificado en la ruta, respuesta 400\n");
        poner_estado(res, 400, "Peticion Erronea");
        return;
    case Camino::ausente:
        cargar_no_encontrado(c.ajustes.no_encontrada, c.mime, res);
        return;
    case Camino::archivo:
        servir_archivo(c, pet, res, "util_procesar(): uso POST para pedir recurso no CGI\n",
                       "util_procesar(): POST, cargar_archivo_noesta (2)\n");
        return;
    case Camino::redireccion:
        zodere4::trazar_f("util_procesar(): POST, carpeta sin '/' final, respuesta 301\n");
        redirigir_a_carpeta(pet, res);
        return;
    case Camino::cgi:
        break;
    }
    trazar("util_procesar(): POST archivo cgi [%s] a ejecutar!\n", {prog.ruta.c_str()});
    if (c.ajustes.estandar) {
        correr_estandar(c, pet, res, "POST", std::move(prog), 0);
        return;
    }
    correr_cgi(c, pet, res, "POST", prog, entorno_cgi(false, {}, c.content, c.content2));
}

}  // namespace
}  // namespace zodere4

using namespace zodere4;

namespace {

// `nombre` then `valor` into `destino`, cut to fit as snprintf cuts.
void unir(char* destino, std::size_t ancho, std::string_view nombre, std::string_view valor) {
    std::size_t n = std::min(nombre.size(), ancho - 1);
    std::memcpy(destino, nombre.data(), n);
    std::size_t m = std::min(valor.size(), ancho - 1 - n);
    std::memcpy(destino + n, valor.data(), m);
    destino[n + m] = '\0';
}

void procesar(clave_valor* param, clave_valor* mime, peticion* pet, respuesta* res, const conexion* con,
              const SinCopia* sin_copia) {
    try {
        char content[50];
        char largo[24];
        auto [fin, ec] = std::to_chars(largo, largo + sizeof largo, pet->largo);
        (void)ec;
        unir(content, sizeof content, "CONTENT_LENGTH=", {largo, static_cast<std::size_t>(fin - largo)});
        char content2[30];
        Contexto c{param, mime, con, content, content2, leer_ajustes_peticion(param), sin_copia};
        const char* puerto = c.ajustes.puerto;
        unir(content2, sizeof content2, "SERVER_PORT=", puerto != nullptr ? puerto : "");
        if (std::strcmp(pet->metodo, "GET") == 0) {
            camino_get(c, pet, res, 0);
        } else if (std::strcmp(pet->metodo, "POST") == 0) {
            camino_post(c, pet, res);
        } else {
            poner_estado(res, 400, "Peticion Erronea");
        }
    } catch (...) {
        // Out of memory on the way: an honest failure, never an exception
        // into the host.
        poner_estado(res, 500, kMensajeInterno);
        if (sin_copia != nullptr && *sin_copia->fd >= 0) {
            util_soltar_archivo(*sin_copia->fd);
            *sin_copia->fd = -1;
            res->largo = 0;
        }
    }
    zodere4::trazar_f("util_procesar(): fin\n");
}

}  // namespace

extern "C" void util_procesar_conexion(int sd, clave_valor* param, clave_valor* mime, peticion* pet,
                                       respuesta* res, const conexion* con) {
    (void)sd;
    if (pet == nullptr || res == nullptr) return;
    procesar(param, mime, pet, res, con, nullptr);
}

extern "C" void util_procesar_archivo(int sd, clave_valor* param, clave_valor* mime, peticion* pet,
                                      respuesta* res, const conexion* con, long umbral, int* archivo) {
    (void)sd;
    if (archivo == nullptr) {
        util_procesar_conexion(sd, param, mime, pet, res, con);
        return;
    }
    *archivo = -1;
    if (pet == nullptr || res == nullptr) return;
    SinCopia sin_copia{umbral, archivo};
    procesar(param, mime, pet, res, con, &sin_copia);
    // A body read after all (a not-found page, say) leaves no file behind.
    if (*archivo >= 0 && res->cuerpo != nullptr) {
        util_soltar_archivo(*archivo);
        *archivo = -1;
    }
}

namespace {

// The numeric text of an address and its port; false for other families.
bool texto_de_direccion(const sockaddr_storage& ss, char* texto, std::size_t ancho, int* puerto) {
    if (ss.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
        *puerto = ntohs(a.sin_port);
        return inet_ntop(AF_INET, &a.sin_addr, texto, static_cast<socklen_t>(ancho)) != nullptr;
    }
    if (ss.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
        *puerto = ntohs(a.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr))
            return inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], texto, static_cast<socklen_t>(ancho)) != nullptr;
        return inet_ntop(AF_INET6, &a.sin6_addr, texto, static_cast<socklen_t>(ancho)) != nullptr;
    }
    return false;
}

}  // namespace

extern "C" int util_conexion_socket(int sd, conexion* con) {
    if (con == nullptr) return 0;
    sockaddr_storage par{}, local{};
    socklen_t largo_par = sizeof par, largo_local = sizeof local;
    if (getpeername(sd, reinterpret_cast<sockaddr*>(&par), &largo_par) != 0 ||
        getsockname(sd, reinterpret_cast<sockaddr*>(&local), &largo_local) != 0)
        return 0;
    conexion nueva{};
    int puerto_local = 0;
    if (!texto_de_direccion(par, nueva.cliente, sizeof nueva.cliente, &nueva.puerto_cliente) ||
        !texto_de_direccion(local, nueva.servidor, sizeof nueva.servidor, &puerto_local))
        return 0;
    nueva.https = con->https;
    nueva.puerto_servidor = con->puerto_servidor;
    *con = nueva;
    return 1;
}

extern "C" int util_camino(clave_valor* param, const peticion* pet) {
    if (pet == nullptr) return UTIL_CAMINO_ERRONEO;
    try {
        Contexto c{param, nullptr, nullptr, "", "", leer_ajustes_peticion(param)};
        std::string ruta;
        Programa prog;
        switch (elegir_camino(c, pet, ruta, prog)) {
        case Camino::erroneo: return UTIL_CAMINO_ERRONEO;
        case Camino::ausente: return UTIL_CAMINO_AUSENTE;
        case Camino::cgi: return UTIL_CAMINO_CGI;
        case Camino::archivo: return UTIL_CAMINO_ARCHIVO;
        case Camino::redireccion: return UTIL_CAMINO_CARPETA;
        }
    } catch (...) {
    }
    return UTIL_CAMINO_ERRONEO;
}

extern "C" void util_procesar(int sd, clave_valor* param, clave_valor* mime, peticion* pet, respuesta* res) {
    util_procesar_conexion(sd, param, mime, pet, res, nullptr);
}
