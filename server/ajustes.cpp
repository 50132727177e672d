// The host's own settings: defaults, checks and paths.
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "servidor.h"

namespace zs {
namespace {

// What the library reads without a default must be there before any request.
constexpr const char* kObligatorios[] = {"server.puerto", "server.raiz", "server.pagina",
                                         "server.pagina.no.encontrada", "server.directorio.cgi"};

bool leer_entero(clave_valor* param, const char* clave, long minimo, long maximo, long* destino, std::string* error) {
    const char* v = util_buscar(param, clave);
    if (v == nullptr) return true;
    std::string_view texto(v);
    while (!texto.empty() && (texto.back() == ' ' || texto.back() == '\t')) texto.remove_suffix(1);
    long n = 0;
    auto [fin, ec] = std::from_chars(texto.data(), texto.data() + texto.size(), n);
    if (ec != std::errc() || fin != texto.data() + texto.size() || texto.empty() || n < minimo || n > maximo) {
        *error = std::string("setting ") + clave + " must be a whole number from " + std::to_string(minimo) + " to " +
                 std::to_string(maximo) + ", not '" + v + "'";
        return false;
    }
    *destino = n;
    return true;
}

// A host path from the settings, made absolute against the settings folder.
std::string ruta(clave_valor* param, const char* clave, const std::string& carpeta) {
    const char* v = util_buscar(param, clave);
    if (v == nullptr || *v == '\0' || strcmp(v, "-") == 0) return {};
    return ruta_absoluta(carpeta, v);
}

}  // namespace

std::string ruta_absoluta(std::string_view base, std::string_view r) {
    if (!r.empty() && r.front() == '/') return std::string(r);
    std::string s(base);
    if (s.empty() || s.back() != '/') s += '/';
    s.append(r);
    return s;
}

bool leer_ajustes(clave_valor* param, Ajustes* a, std::string* error) {
    for (const char* clave : kObligatorios) {
        if (util_buscar(param, clave) == nullptr) {
            *error = std::string("missing required setting ") + clave + " in " + a->archivo;
            return false;
        }
    }
    if (const char* d = util_buscar(param, "server.direccion")) a->direccion = d;
    long puerto = 0, cabecera = static_cast<long>(a->max_cabecera), cuerpo = a->max_cuerpo, espera = a->tiempo_espera,
         conexiones = a->max_conexiones;
    if (!leer_entero(param, "server.puerto", 1, 65535, &puerto, error) ||
        !leer_entero(param, "server.max.cabecera", 1024, 1L << 30, &cabecera, error) ||
        !leer_entero(param, "server.max.cuerpo", 0, 1L << 40, &cuerpo, error) ||
        !leer_entero(param, "server.tiempo.espera", 1, 3600, &espera, error) ||
        !leer_entero(param, "server.max.conexiones", 1, 100000, &conexiones, error))
        return false;
    a->puerto = static_cast<int>(puerto);
    a->max_cabecera = static_cast<size_t>(cabecera);
    a->max_cuerpo = cuerpo;
    a->tiempo_espera = static_cast<int>(espera);
    a->max_conexiones = static_cast<int>(conexiones);

    long en_linea = sysconf(_SC_NPROCESSORS_ONLN);
    long procesos = en_linea > 2 ? 2 * en_linea : 4, cola = static_cast<long>(a->cgi_cola),
         grande = a->archivo_grande, memoria = static_cast<long>(a->max_memoria);
    if (!leer_entero(param, "server.cgi.procesos", 1, 4096, &procesos, error) ||
        !leer_entero(param, "server.cgi.cola", 0, 1000000, &cola, error) ||
        !leer_entero(param, "server.archivo.grande", 0, 1L << 40, &grande, error) ||
        !leer_entero(param, "server.max.memoria", 1, 1L << 44, &memoria, error))
        return false;
    a->cgi_procesos = static_cast<int>(procesos);
    a->cgi_cola = static_cast<size_t>(cola);
    a->archivo_grande = grande;
    a->max_memoria = static_cast<size_t>(memoria);

    a->raiz = ruta(param, "server.raiz", a->carpeta);
    struct stat st;
    if (stat(a->raiz.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = "document root " + a->raiz + " does not exist or is not a folder";
        return false;
    }
    a->mime = ruta(param, "server.mime", a->carpeta);
    a->log_accesos = ruta(param, "server.log.accesos", a->carpeta);
    a->traza = ruta(param, "server.traza", a->carpeta);
    // The login module opens its accounts file after the host has moved into
    // the document root; newest first, so this pair is the one it finds.
    if (std::string cuentas = ruta(param, "app4.cuentas", a->carpeta); !cuentas.empty())
        util_agregar(param, "app4.cuentas", cuentas.c_str());
    return true;
}

}  // namespace zs
