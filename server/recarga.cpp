// Settings read again at SIGHUP, and the logs reopened at SIGUSR1.
#include "recarga.h"
#include "atender.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zs {
namespace {

// O_CREAT makes the file anew when a rotation has moved the old one away, and O_APPEND puts each
// write at the current end. On failure the result is -1, with errno left for error_sistema.
int abrir_para_agregar(const std::string& ruta) {
    return open(ruta.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
}

// Reads errno, so call it before anything else that may change it.
std::string error_sistema(const std::string& que) { return que + ": " + strerror(errno); }

// A missing key and a key set to nothing both give "", so they compare as equal.
std::string valor(clave_valor* param, const char* clave) {
    const char* v = util_buscar(param, clave);
    return v != nullptr ? v : "";
}

// Puts `nuevo` in place of descriptor `viejo`, which keeps its number.
bool poner_en_lugar(int nuevo, int viejo) {
    int r;
    // dup3 closes the old file and reuses its number in one step. Descriptors 0 to 2 must survive
    // an exec, so only higher ones get close-on-exec. `nuevo` stays open for the caller to close.
    do r = dup3(nuevo, viejo, viejo > 2 ? O_CLOEXEC : 0);
    while (r < 0 && errno == EINTR);
    return r == viejo;
}

}  // namespace

bool preparar_recarga(const Ajustes& actual, clave_valor* param_actual, clave_valor* dada, Recarga* r,
                      std::string* error) {
    auto fallar = [&](const std::string& e) {
        *error = e;
        descartar_recarga(r);
        return false;
    };
    Configuracion conf;
    // `r` holds nothing yet, so this failure returns without going through fallar.
    if (!construir_configuracion(actual.archivo, actual.carpeta, dada, false, false, &conf, error)) return false;
    // From here `r` owns the list, and each later failure must leave through fallar to release it.
    r->param = conf.param;
    r->a = conf.a;
    Revision& revision = conf.revision;
    // A log at the same path is open already: a server that gave up root may
    // not be able to open it again, and need not.
    std::erase_if(revision.problemas, [&](const Problema& p) {
        return (p.tipo == Tipo::log_accesos && r->a.log_accesos == actual.log_accesos) ||
               (p.tipo == Tipo::traza && r->a.traza == actual.traza) || p.tipo == Tipo::pid;
    });
    if (!revision.problemas.empty()) {
        std::string todos;
        for (const Problema& p : revision.problemas) todos += (todos.empty() ? "" : "; ") + p.texto;
        return fallar(todos);
    }
    r->avisos = revision.avisos;
    // Whether there is a log or a trace at all is settled at the start, with
    // the descriptors the processes were given.
    if (r->a.sin_log != actual.sin_log || r->a.sin_traza != actual.sin_traza) {
        // One changed flag puts back both flags and both paths. This has to come before
        // abrir_registros, which works from r->a.
        r->avisos.push_back("turning server.log.accesos or server.traza off or on takes effect at the next start");
        r->a.sin_log = actual.sin_log;
        r->a.log_accesos = actual.log_accesos;
        r->a.sin_traza = actual.sin_traza;
        r->a.traza = actual.traza;
    }
    // On a directory X_OK asks for permission to enter it, and access() tests the real user, not
    // the effective one.
    if (access(r->a.raiz.c_str(), X_OK) != 0) return fallar(error_sistema("cannot enter document root " + r->a.raiz));
    conf.a = r->a;
    if (!cargar_tablas(conf, &r->mime, &r->modulos, error)) return fallar(*error);
    // The last step that can fail: what follows only adds warnings and puts back running values.
    if (!abrir_registros(r->a, &actual, &r->registros, error)) return fallar(*error);

    // The socket is bound and root is given up once, at the start.
    if (r->a.direccion != actual.direccion || r->a.puerto != actual.puerto)
        r->avisos.push_back("server.direccion and server.puerto take effect at the next start");
    for (const char* clave : {"server.usuario", "server.grupo", "server.permitir.root"})
        if (valor(r->param, clave) != valor(param_actual, clave))
            r->avisos.push_back(std::string(clave) + " takes effect at the next start");
    if (r->a.tls_puerto != actual.tls_puerto)
        r->avisos.push_back("server.tls.puerto takes effect at the next start");
    if (r->a.pid != actual.pid) r->avisos.push_back("server.pid takes effect at the next start");
    r->a.pid = actual.pid;
    if (r->a.procesos_red != actual.procesos_red)
        r->avisos.push_back("server.procesos.red takes effect at the next start");
    // Put back only after the comparisons above, so r->a describes what is really running and the
    // next reload compares against that.
    r->a.procesos_red = actual.procesos_red;
    r->a.direccion = actual.direccion;
    r->a.puerto = actual.puerto;
    r->a.tls_puerto = actual.tls_puerto;
    r->a.cgi_prohibido = actual.cgi_prohibido;
    return true;
}

void poner_tablas(Recarga* r, Contexto* c, Ajustes* a) {
    descargar_modulos(c->modulos);
    *c->modulos = std::move(r->modulos);
    // The old lists go before their pointers are overwritten. std::exchange leaves null in `r`, so
    // descartar_recarga cannot release what `c` now owns.
    util_borrar(c->param);
    util_borrar(c->mime);
    c->param = std::exchange(r->param, nullptr);
    // Derived from the new list, so it must follow the assignment of c->param.
    c->compresion = compresion_de(c->param);
    c->mime = std::exchange(r->mime, nullptr);
    c->traza = r->a.traza;
    *a = r->a;
}

void descartar_recarga(Recarga* r) {
    descargar_modulos(&r->modulos);
    util_borrar(r->param);
    util_borrar(r->mime);
    // Nulled so that a second call does not release the same lists again.
    r->param = r->mime = nullptr;
    cerrar_registros(&r->registros);
}

// The two files are handled independently: the trace is tried even if the access log failed, and
// when both fail *error tells only of the trace.
bool reabrir_registros(const Ajustes& a, int* log, std::string* error) {
    bool ok = true;
    if (!a.log_accesos.empty()) {
        int fd = abrir_para_agregar(a.log_accesos);
        if (fd < 0) {
            *error = error_sistema("cannot reopen access log " + a.log_accesos);
            ok = false;
        } else if (*log > 2) {
            // With *log at 7 and the new file at 9, 7 now leads to the new file and 9 is closed,
            // so *log needs no change.
            poner_en_lugar(fd, *log);
            close(fd);
        } else {
            *log = fd;
        }
    }
    if (!a.traza.empty()) {
        int fd = abrir_para_agregar(a.traza);
        if (fd < 0) {
            *error = error_sistema("cannot reopen trace file " + a.traza);
            ok = false;
        } else {
            // Lines still buffered belong to the old file; flushed after the swap, they would land
            // in the new one.
            fflush(stdout);
            poner_en_lugar(fd, 1);
            close(fd);
        }
    }
    return ok;
}

}  // namespace zs
