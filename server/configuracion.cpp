// The one way settings are built, for the start and for a reload (and
// handed from a supervisor to its loops), the steps both take with them,
// and the one reading of the module settings.
#include "configuracion.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sstream>
#include <string_view>
#include <unistd.h>
#include <utility>

#include "ajustes.h"
#include "tls.h"

namespace zs {

namespace {

std::string error_sistema(const std::string& que) { return que + ": " + strerror(errno); }

// With O_APPEND each write lands at the file's current end, so a log opened again goes on after
// what it already holds.
int abrir_para_agregar(const std::string& ruta) {
    return open(ruta.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
}

// write may take only part of the text, so the loop goes on from the first byte not taken. An
// interrupted call is tried again; any other error, or a write of nothing, ends it with false.
bool escribir_todo(int fd, const std::string& texto) {
    for (size_t hecho = 0; hecho < texto.size();) {
        ssize_t w = write(fd, texto.data() + hecho, texto.size() - hecho);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        hecho += static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

bool construir_configuracion(const std::string& archivo, const std::string& carpeta, clave_valor* dada, bool elevar,
                             bool sin_traza, Configuracion* conf, std::string* error) {
    // What *conf held is overwritten, not released: a list still in conf->param must have been
    // released or taken over by the caller.
    conf->a = Ajustes{};
    conf->a.archivo = archivo;
    conf->a.carpeta = carpeta;
    conf->revision = Revision{};
    conf->param = dada;
    if (conf->param == nullptr) {
        // Checked first so the message can say why the library found no file.
        if (int fd = open(archivo.c_str(), O_RDONLY | O_CLOEXEC); fd < 0) {
            *error = error_sistema("cannot read settings file " + archivo);
            return false;
        } else {
            close(fd);
        }
        // The listing goes to the trace, after what is there already.
        fflush(stdout);
        // The reader is given the name without its last five characters: "/srv/web.conf" goes in
        // as "/srv/web". A name shorter than five would make the subtraction wrap.
        conf->param = leer_archivo_de_ajustes(archivo.substr(0, archivo.size() - 5), sin_traza);
        fflush(stdout);
        if (conf->param == nullptr) {
            *error = "cannot read settings file " + archivo;
            return false;
        }
    }
    conf->revision = leer_ajustes(conf->param, &conf->a);
    // Runs after leer_ajustes, since it works on the settings filled in there and reports into the
    // same revision. A module name set twice counts once.
    ajustar_descriptores(listar_modulos(conf->param).size(), &conf->a, elevar, &conf->revision);
    return true;
}

// Each pair as key NUL value NUL, newest first as the list holds them: a
// key or value of the reader never holds a NUL.
int guardar_ajustes(clave_valor* param) {
    std::string texto;
    // A node without a key ends the list just as a null pointer does. An empty list gives an empty
    // file, which recobrar_ajustes turns back into a new list without pairs.
    for (clave_valor* n = param; n != nullptr && n->clave != nullptr; n = n->siguiente) {
        texto.append(n->clave).push_back('\0');
        // The pair a = 1 takes four bytes: 'a', NUL, '1', NUL. A null value is written as an empty
        // one and comes back empty, not null.
        texto.append(n->valor != nullptr ? n->valor : "").push_back('\0');
    }
    int fd = memfd_create("ajustes", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (!escribir_todo(fd, texto)) {
        // Taken before close, which may change errno. A write that took nothing may leave errno at
        // zero, and the caller is promised a reason.
        int e = errno != 0 ? errno : EIO;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

clave_valor* recobrar_ajustes(int fd) {
    std::string texto;
    char bloque[4096];
    off_t desde = 0;
    // pread keeps its own position: the descriptor's offset stands at the end after
    // guardar_ajustes, and it is shared by every process that inherited it.
    for (ssize_t n; (n = pread(fd, bloque, sizeof bloque, desde)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return nullptr;
        texto.append(bloque, static_cast<size_t>(n));
        desde += n;
    }
    std::vector<std::string_view> partes;
    for (size_t i = 0; i < texto.size();) {
        size_t fin = texto.find('\0', i);
        // A last piece without its NUL means the file was cut short.
        if (fin == std::string::npos) return nullptr;
        // These views point into texto, which must not change from here on.
        partes.push_back(std::string_view(texto).substr(i, fin - i));
        i = fin + 1;
    }
    if (partes.size() % 2 != 0) return nullptr;
    // Added oldest first: each goes in front, so the order comes back.
    clave_valor* param = util_nuevo();
    // With four pieces, the first round adds pieces 2 and 3 and the second adds 0 and 1.
    for (size_t i = partes.size(); i >= 2; i -= 2)
        util_agregar(param, std::string(partes[i - 2]).c_str(), std::string(partes[i - 1]).c_str());
    return param;
}

std::vector<Declaracion> listar_modulos(clave_valor* param) {
    static constexpr std::string_view kPrefijo = "server.modulo.";
    std::vector<Declaracion> lista;
    for (clave_valor* n = param; n != nullptr && n->clave != nullptr; n = n->siguiente) {
        std::string_view clave = n->clave;
        if (!clave.starts_with(kPrefijo) || clave.size() == kPrefijo.size()) continue;
        std::string nombre(clave.substr(kPrefijo.size()));
        // The list is newest first, so the first declaration met for a name is its last line in
        // the file, and the older ones are dropped here.
        if (std::any_of(lista.begin(), lista.end(), [&](const Declaracion& d) { return d.nombre == nombre; })) continue;
        Declaracion d;
        d.nombre = std::move(nombre);
        // "blog.so /blog /notas" gives the library blog.so and two resources. An empty value
        // leaves both fields empty, which declaracion_valida refuses.
        std::istringstream palabras(n->valor != nullptr ? n->valor : "");
        palabras >> d.biblioteca;
        for (std::string r; palabras >> r;) d.recursos.push_back(r);
        lista.push_back(std::move(d));
    }
    return lista;
}

std::string ruta_de_modulo(const Ajustes& a, const std::string& biblioteca) {
    // A bare name goes to dlopen as it is, to be looked for in the system's library directories.
    return biblioteca.find('/') != std::string::npos ? ruta_absoluta(a.carpeta, biblioteca) : biblioteca;
}

namespace {

// A module setting names a library and at least one resource.
bool declaracion_valida(const Declaracion& d, Problema* p) {
    if (!d.biblioteca.empty() && !d.recursos.empty()) return true;
    *p = {Tipo::modulo, "setting server.modulo." + d.nombre + " needs a library and at least one resource"};
    return false;
}

// The module's library opened, with its three entry points in *m; false
// with *p, and nothing left open.
bool abrir_modulo(const Ajustes& a, const Declaracion& d, Modulo* m, Problema* p) {
    std::string camino = ruta_de_modulo(a, d.biblioteca);
    // RTLD_NOW makes a library with unresolved functions fail here and not at a first call;
    // RTLD_LOCAL keeps one module's symbols from serving another's.
    m->manejador = dlopen(camino.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m->manejador == nullptr) {
        *p = {Tipo::modulo, "module " + d.nombre + ": " + dlerror()};
        return false;
    }
    m->ini = reinterpret_cast<decltype(m->ini)>(dlsym(m->manejador, "app_ini"));
    m->get = reinterpret_cast<decltype(m->get)>(dlsym(m->manejador, "app_get"));
    m->fin = reinterpret_cast<decltype(m->fin)>(dlsym(m->manejador, "app_fin"));
    if (m->ini != nullptr && m->get != nullptr && m->fin != nullptr) return true;
    dlclose(m->manejador);
    m->manejador = nullptr;
    *p = {Tipo::modulo, "module " + d.nombre + ": " + camino + " lacks app_ini, app_get or app_fin"};
    return false;
}

bool cargar_modulos(clave_valor* param, const Ajustes& a, std::vector<Modulo>* modulos, std::string* error) {
    std::vector<Declaracion> lista = listar_modulos(param);
    Problema p;
    // Every declaration is checked before any library is opened, so a malformed one fails with
    // *modulos untouched.
    for (const Declaracion& d : lista) {
        if (!declaracion_valida(d, &p)) {
            *error = p.texto;
            return false;
        }
    }
    // A repeated name takes the place of its last line: a, b, a in the file loads b, then a.
    std::reverse(lista.begin(), lista.end());  // file order
    for (Declaracion& d : lista) {
        Modulo m;
        if (!abrir_modulo(a, d, &m, &p)) {
            *error = p.texto;
            return false;
        }
        m.nombre = d.nombre;
        m.biblioteca = d.biblioteca;
        m.recursos = std::move(d.recursos);
        // The module's own settings: "NOMBRE.x = v" reaches it as "x = v".
        // Added oldest first, so the last line for a key stays the one found.
        m.papp = util_nuevo();
        // The dot belongs to the prefix, so the module "blog" does not pick up the settings of
        // "blog2".
        std::string prefijo = m.nombre + ".";
        std::vector<clave_valor*> propios;
        for (clave_valor* n = param; n != nullptr && n->clave != nullptr; n = n->siguiente)
            if (std::string_view(n->clave).starts_with(prefijo)) propios.push_back(n);
        for (auto it = propios.rbegin(); it != propios.rend(); ++it)
            util_agregar(m.papp, (*it)->clave + prefijo.size(), (*it)->valor);
        modulos->push_back(std::move(m));
    }
    return true;
}

}  // namespace

bool cargar_tablas(const Configuracion& conf, clave_valor** mime, std::vector<Modulo>* modulos, std::string* error) {
    const Ajustes& a = conf.a;
    *mime = util_nuevo();
    if (!a.mime.empty()) {
        // Opened only to have the reason in errno; the library then reads the table by its path.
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

void descargar_modulos(std::vector<Modulo>* modulos) {
    // Last loaded, first closed. The entry points lie inside the library and must not be called
    // after this.
    for (auto it = modulos->rbegin(); it != modulos->rend(); ++it) {
        if (it->manejador != nullptr) dlclose(it->manejador);
        util_borrar(it->papp);
    }
    modulos->clear();
}

void revisar_modulos(clave_valor* param, const Ajustes& a, Revision* r) {
    for (const Declaracion& d : listar_modulos(param)) {
        Problema p;
        Modulo m;
        // A malformed declaration never reaches dlopen. The loop goes on after a failure, so one
        // run reports the problems of all modules.
        if (!declaracion_valida(d, &p) || !abrir_modulo(a, d, &m, &p)) r->problemas.push_back(std::move(p));
        else dlclose(m.manejador);
    }
}

bool abrir_registros(const Ajustes& a, const Ajustes* vigentes, Registros* r, std::string* error) {
    if ((vigentes == nullptr || a.traza != vigentes->traza) && (a.sin_traza || !a.traza.empty())) {
        r->traza = a.sin_traza ? open("/dev/null", O_WRONLY | O_CLOEXEC) : abrir_para_agregar(a.traza);
        if (r->traza < 0) {
            *error = error_sistema("cannot open trace file " + a.traza);
            return false;
        }
    }
    if ((vigentes == nullptr || a.log_accesos != vigentes->log_accesos) && !a.sin_log && !a.log_accesos.empty()) {
        r->log = abrir_para_agregar(a.log_accesos);
        if (r->log < 0) {
            *error = error_sistema("cannot open access log " + a.log_accesos);
            // Closes the trace that may have been opened above, so a failure leaves nothing held
            // in *r.
            cerrar_registros(r);
            return false;
        }
    }
    return true;
}

bool poner_registros(const Ajustes& a, Registros* r, int* log) {
    bool ok = true;
    if (r->traza >= 0) {
        // Text still in the buffer belongs to the old trace and must leave before descriptor 1
        // changes.
        fflush(stdout);
        // The copy on descriptor 1 does not inherit O_CLOEXEC, so programs started later still
        // have the trace as their standard output.
        ok = dup2(r->traza, 1) == 1;
    }
    if (a.sin_log) {
        *log = -1;
    } else if (r->log >= 0) {
        // A number above 2 is the log's own, so the new file is put under it and holders of that
        // number need no notice. Otherwise the new descriptor itself is handed over, and the -1
        // left behind keeps cerrar_registros from closing it.
        if (*log > 2) dup3(r->log, *log, O_CLOEXEC);
        else *log = std::exchange(r->log, -1);
    } else if (a.log_accesos.empty() && *log > 2) {
        close(*log);
        *log = 2;
    }
    cerrar_registros(r);
    return ok;
}

// Both fields end at -1, so a second call does nothing.
void cerrar_registros(Registros* r) {
    if (r->log >= 0) close(r->log);
    if (r->traza >= 0) close(r->traza);
    r->log = r->traza = -1;
}

bool entrar(const Ajustes& a, bool con_tls, std::string* error) {
    // The next handshakes use the certificate and key read now.
    if (con_tls && !cargar_tls(a, error)) return false;
    // From here on relative paths start at the document root. It comes after the certificate, so a
    // bad pair is reported before the directory changes.
    if (chdir(a.raiz.c_str()) != 0) {
        *error = error_sistema("cannot enter document root " + a.raiz);
        return false;
    }
    return true;
}

}  // namespace zs
