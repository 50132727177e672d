// The one way settings are built, for the start and for a reload, and the
// one reading of the module settings.
#include "configuracion.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sstream>
#include <string_view>
#include <unistd.h>
#include "ajustes.h"

namespace zs {

bool construir_configuracion(const std::string& archivo, const std::string& carpeta, bool elevar, bool sin_traza,
                             Configuracion* conf) {
    // Starts from defaults, so a setting dropped from the file does not survive a reload into the
    // same object.
    conf->a = Ajustes{};
    conf->a.archivo = archivo;
    conf->a.carpeta = carpeta;
    conf->revision = Revision{};
    // The listing goes to the trace, after what is there already.
    fflush(stdout);
    // The reader gets the name without its last five characters: "sitio.conf" goes in as "sitio".
    // The old conf->param is overwritten, not released.
    conf->param = leer_archivo_de_ajustes(archivo.substr(0, archivo.size() - 5), sin_traza);
    fflush(stdout);
    if (conf->param == nullptr) return false;
    // Assigns the whole revision, so it must come before ajustar_descriptores, which is handed
    // that same revision and the settings just read.
    conf->revision = leer_ajustes(conf->param, &conf->a);
    // Malformed declarations count here too, since listar_modulos keeps them.
    ajustar_descriptores(listar_modulos(conf->param).size(), &conf->a, elevar, &conf->revision);
    return true;
}

std::vector<Declaracion> listar_modulos(clave_valor* param) {
    static constexpr std::string_view kPrefijo = "server.modulo.";
    std::vector<Declaracion> lista;
    // A node without a key ends the walk just as a null pointer does.
    for (clave_valor* n = param; n != nullptr && n->clave != nullptr; n = n->siguiente) {
        std::string_view clave = n->clave;
        if (!clave.starts_with(kPrefijo) || clave.size() == kPrefijo.size()) continue;
        std::string nombre(clave.substr(kPrefijo.size()));
        // The walk meets the newest line first, so a name already listed came from a later line
        // and this older one is dropped whole, resources included.
        if (std::any_of(lista.begin(), lista.end(), [&](const Declaracion& d) { return d.nombre == nombre; })) continue;
        Declaracion d;
        d.nombre = std::move(nombre);
        // "mod.so /a /b" gives library "mod.so" and resources "/a" and "/b". A null or blank value
        // leaves both empty, and the entry is still listed so that callers can report it.
        std::istringstream palabras(n->valor != nullptr ? n->valor : "");
        palabras >> d.biblioteca;
        for (std::string r; palabras >> r;) d.recursos.push_back(r);
        lista.push_back(std::move(d));
    }
    return lista;
}

std::string ruta_de_modulo(const Ajustes& a, const std::string& biblioteca) {
    // A bare "mod.so" is left for dlopen to look up in the system's library search path;
    // "./mod.so" has a slash and is resolved with the settings folder.
    return biblioteca.find('/') != std::string::npos ? ruta_absoluta(a.carpeta, biblioteca) : biblioteca;
}

namespace {

bool cargar_modulos(clave_valor* param, const Ajustes& a, std::vector<Modulo>* modulos, std::string* error) {
    std::vector<Declaracion> lista = listar_modulos(param);
    // Every declaration is checked before the first dlopen, because loading a library already runs
    // its constructors.
    for (const Declaracion& d : lista) {
        if (d.biblioteca.empty() || d.recursos.empty()) {
            *error = "setting server.modulo." + d.nombre + " needs a library and at least one resource";
            return false;
        }
    }
    // The order matters: modulo_de takes the first module that lists a path, so of two claiming it
    // the earlier in the file wins.
    std::reverse(lista.begin(), lista.end());  // file order
    for (Declaracion& d : lista) {
        Modulo m;
        m.nombre = d.nombre;
        m.biblioteca = d.biblioteca;
        m.recursos = std::move(d.recursos);
        std::string ruta = ruta_de_modulo(a, m.biblioteca);
        // RTLD_NOW makes an unresolved symbol fail here instead of at a later call; RTLD_LOCAL
        // keeps one module's symbols from resolving another's.
        m.manejador = dlopen(ruta.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m.manejador == nullptr) {
            *error = "module " + m.nombre + ": " + dlerror();
            return false;
        }
        m.ini = reinterpret_cast<decltype(m.ini)>(dlsym(m.manejador, "app_ini"));
        m.get = reinterpret_cast<decltype(m.get)>(dlsym(m.manejador, "app_get"));
        m.fin = reinterpret_cast<decltype(m.fin)>(dlsym(m.manejador, "app_fin"));
        // The module's own settings: "NOMBRE.x = v" reaches it as "x = v".
        // Added oldest first, so the last line for a key stays the one found.
        m.papp = util_nuevo();
        // The dot is part of the match: for module "foto", "foto.ancho" arrives as "ancho", while
        // "fotos.ancho" is not taken.
        std::string prefijo = m.nombre + ".";
        std::vector<clave_valor*> propios;
        for (clave_valor* n = param; n != nullptr && n->clave != nullptr; n = n->siguiente)
            if (std::string_view(n->clave).starts_with(prefijo)) propios.push_back(n);
        for (auto it = propios.rbegin(); it != propios.rend(); ++it)
            util_agregar(m.papp, (*it)->clave + prefijo.size(), (*it)->valor);
        // Stored before the entry points are checked, so that on failure descargar_modulos finds
        // the handle and the list and releases them.
        modulos->push_back(std::move(m));
        Modulo& cargado = modulos->back();
        if (cargado.ini == nullptr || cargado.get == nullptr || cargado.fin == nullptr) {
            *error = "module " + cargado.nombre + ": " + ruta + " lacks app_ini, app_get or app_fin";
            return false;
        }
    }
    return true;
}

}  // namespace

bool cargar_tablas(const Configuracion& conf, clave_valor** mime, std::vector<Modulo>* modulos, std::string* error) {
    const Ajustes& a = conf.a;
    *mime = util_nuevo();
    if (!a.mime.empty()) {
        // Opened only to learn whether it can be read and to have errno for the message; the
        // loader below takes the path.
        int fd = open(a.mime.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *error = "cannot read MIME table " + a.mime + ": " + strerror(errno);
            return false;
        }
        close(fd);
        util_cargar_mime(*mime, a.mime.c_str());
    }
    return cargar_modulos(conf.param, a, modulos, error);
}

// Also takes the partial result of a failed load. It does not call app_fin, and the modules'
// function pointers must not be used afterwards.
void descargar_modulos(std::vector<Modulo>* modulos) {
    for (auto it = modulos->rbegin(); it != modulos->rend(); ++it) {
        if (it->manejador != nullptr) dlclose(it->manejador);
        util_borrar(it->papp);
    }
    modulos->clear();
}

// Unlike cargar_modulos, goes on after a bad module, so one run reports the problems of them all.
void revisar_modulos(clave_valor* param, const Ajustes& a, Revision* r) {
    for (const Declaracion& d : listar_modulos(param)) {
        if (d.biblioteca.empty() || d.recursos.empty()) {
            r->problemas.push_back("setting server.modulo." + d.nombre + " needs a library and at least one resource");
            continue;
        }
        std::string camino = ruta_de_modulo(a, d.biblioteca);
        void* m = dlopen(camino.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m == nullptr) {
            r->problemas.push_back("module " + d.nombre + ": " + dlerror());
            continue;
        }
        if (dlsym(m, "app_ini") == nullptr || dlsym(m, "app_get") == nullptr || dlsym(m, "app_fin") == nullptr)
            r->problemas.push_back("module " + d.nombre + ": " + camino + " lacks app_ini, app_get or app_fin");
        // Reached with entry points lacking too, so each successful dlopen is paired with one
        // dlclose.
        dlclose(m);
    }
}

}  // namespace zs
