// Request processing: static files, the CGI gateway, the not-found answer
// and 400 for other methods.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "util.h"
#include "util/archivos_impl.h"
#include "util/proceso_cgi.h"
#include "util/salida_cgi_impl.h"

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

// True when the path part of the resource (up to its first '?') has a
// segment that is exactly "..".
bool tiene_segmento_punto_punto(std::string_view recurso) {
    std::string_view ruta = recurso.substr(0, recurso.find('?'));
    for (;;) {
        std::size_t barra = ruta.find('/');
        if (ruta.substr(0, barra) == "..") return true;
        if (barra == std::string_view::npos) return false;
        ruta.remove_prefix(barra + 1);
    }
}

bool recurso_ausente(const peticion* pet) {
    return tiene_segmento_punto_punto(pet->recurso) || !util_archivo_existe(pet->recurso_fisico);
}

bool es_cgi(clave_valor* param, const peticion* pet) {
    const char* ext = util_buscar(param, "server.cgi.extension");
    return ext != nullptr && util_termina_con(pet->recurso_fisico, ext);
}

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

// Runs the CGI program of `pet` and makes its output the response.
void correr_cgi(clave_valor* param, const peticion* pet, respuesta* res, const char* metodo,
                const std::vector<std::string>& entorno) {
    std::vector<char*> envp;
    for (const std::string& v : entorno) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    char* argv[2] = {const_cast<char*>(pet->recurso_fisico), nullptr};
    // A bare name runs from the working directory, never from PATH.
    std::string ruta = pet->recurso_fisico;
    if (ruta.find('/') == std::string::npos) ruta.insert(0, "./");

    bool post = std::strcmp(metodo, "POST") == 0;
    OrdenCgi orden;
    orden.ruta = ruta.c_str();
    orden.argv = argv;
    orden.envp = envp.data();
    orden.con_entrada = post;
    orden.entrada = post ? static_cast<const char*>(pet->cuerpo) : nullptr;
    orden.largo_entrada = post && pet->cuerpo != nullptr && pet->largo > 0 ? static_cast<std::size_t>(pet->largo) : 0;
    orden.tiempo_ms = tiempo_limite_ms(param);
    orden.max_salida = max_salida(param);

    ProcesoCgi proceso(orden);
    Captura salida;
    FinCgi fin = salida.iniciar() ? proceso.ejecutar(salida) : FinCgi::error_sistema;
    if (fin == FinCgi::no_arranca) {
        std::string pagina = pagina_error(proceso.error(), pet->recurso_fisico, metodo);
        if (!salida.agregar(pagina.data(), pagina.size())) fin = FinCgi::error_sistema;
    }
    switch (fin) {
    case FinCgi::completo:
    case FinCgi::no_arranca:
        procesar_salida_cgi(res, salida.datos(), salida.usado(), metodo);
        break;
    case FinCgi::tiempo_agotado:
        std::printf("util_procesar(): CGI,%s tiempo agotado, termino el proceso cgi\n", metodo);
        res->estado = 504;
        std::snprintf(res->mensaje, sizeof res->mensaje, "%s", kMensajeTiempo);
        break;
    case FinCgi::salida_excesiva:
        std::printf("util_procesar(): CGI,%s salida demasiado grande, termino el proceso cgi\n", metodo);
        res->estado = 502;
        std::snprintf(res->mensaje, sizeof res->mensaje, "%s", kMensajeSalida);
        break;
    case FinCgi::error_sistema:
        std::printf("util_procesar(): CGI,%s Error [%d,%s] preparando el proceso cgi\n", metodo, proceso.error(),
                    std::strerror(proceso.error()));
        res->estado = 500;
        std::snprintf(res->mensaje, sizeof res->mensaje, "%s", kMensajeInterno);
        break;
    }
    std::printf("util_procesar(): CGI,%s libero buffer\n", metodo);
    std::free(salida.soltar());
    std::printf("util_procesar(): CGI,%s espero por finalizacion de proceso cgi\n", metodo);
    proceso.esperar();
    std::printf("util_procesar(): CGI,%s finalizo proceso cgi\n", metodo);
}

// A static file opened first: when the open succeeds, the file exists and
// its one fstat serves the load, so no separate existence test is made.
// False, with nothing traced, when it cannot be opened that way: the caller
// then takes the road with the existence test.
bool servir_abierto(clave_valor* param, clave_valor* mime, const peticion* pet, respuesta* res, const char* antes,
                    const char* si_falla) {
    // A leading '/' is tested from the root but opened from the working folder.
    if (pet->recurso_fisico[0] == '/' || tiene_segmento_punto_punto(pet->recurso)) return false;
    int fd = abrir_archivo(pet->recurso_fisico);
    if (fd < 0) return false;
    if (antes != nullptr) std::printf("%s", antes);
    if (!cargar_archivo_abierto(res, mime, pet->recurso_fisico, fd)) {
        std::printf("%s", si_falla);
        util_cargar_archivo_noesta(param, mime, res);
    }
    return true;
}

void camino_get(clave_valor* param, clave_valor* mime, const peticion* pet, respuesta* res, const char* content,
                const char* content2) {
    std::printf("util_procesar(): GET\n");
    if (!es_cgi(param, pet) &&
        servir_abierto(param, mime, pet, res, nullptr, "util_procesar(): GET, cargar_archivo_noesta\n"))
        return;
    if (recurso_ausente(pet)) {
        util_cargar_archivo_noesta(param, mime, res);
        return;
    }
    if (!es_cgi(param, pet)) {
        if (!util_cargar_archivo(res, mime, pet->recurso_fisico)) {
            std::printf("util_procesar(): GET, cargar_archivo_noesta\n");
            util_cargar_archivo_noesta(param, mime, res);
        }
        return;
    }
    std::printf("util_procesar(): GET, ejecuto cgi en metodo GET\n");
    std::string qry = query_string(pet->recurso);
    std::printf("util_procesar(): GET, QUERY_STRING=[%s]\n", qry.c_str());
    correr_cgi(param, pet, res, "GET", entorno_cgi(true, qry, content, content2));
}

void camino_post(clave_valor* param, clave_valor* mime, const peticion* pet, respuesta* res, const char* content,
                 const char* content2) {
    std::printf("util_procesar(): POST\n");
    if (!es_cgi(param, pet) && servir_abierto(param, mime, pet, res, "util_procesar(): uso POST para pedir recurso no CGI\n",
                                              "util_procesar(): POST, cargar_archivo_noesta (2)\n"))
        return;
    if (recurso_ausente(pet)) {
        util_cargar_archivo_noesta(param, mime, res);
        return;
    }
    if (!es_cgi(param, pet)) {
        std::printf("util_procesar(): uso POST para pedir recurso no CGI\n");
        if (!util_cargar_archivo(res, mime, pet->recurso_fisico)) {
            std::printf("util_procesar(): POST, cargar_archivo_noesta (2)\n");
            util_cargar_archivo_noesta(param, mime, res);
        }
        return;
    }
    std::printf("util_procesar(): POST archivo cgi [%s] a ejecutar!\n", pet->recurso_fisico);
    correr_cgi(param, pet, res, "POST", entorno_cgi(false, {}, content, content2));
}

}  // namespace
}  // namespace zodere4

using namespace zodere4;

extern "C" void util_procesar(int sd, clave_valor* param, clave_valor* mime, peticion* pet, respuesta* res) {
    (void)sd;
    if (pet == nullptr || res == nullptr) return;
    try {
        char content[50];
        std::snprintf(content, sizeof content, "CONTENT_LENGTH=%ld", pet->largo);
        char content2[30];
        const char* puerto = util_buscar(param, "server.puerto");
        std::snprintf(content2, sizeof content2, "SERVER_PORT=%s", puerto != nullptr ? puerto : "");
        if (std::strcmp(pet->metodo, "GET") == 0) {
            camino_get(param, mime, pet, res, content, content2);
        } else if (std::strcmp(pet->metodo, "POST") == 0) {
            camino_post(param, mime, pet, res, content, content2);
        } else {
            res->estado = 400;
            std::snprintf(res->mensaje, sizeof res->mensaje, "%s", "Peticion Erronea");
        }
    } catch (...) {
        // Out of memory on the way: an honest failure, never an exception
        // into the host.
        res->estado = 500;
        std::snprintf(res->mensaje, sizeof res->mensaje, "%s", kMensajeInterno);
    }
    std::printf("util_procesar(): fin\n");
}
