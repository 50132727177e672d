// Settings read again at SIGHUP, and the logs reopened at SIGUSR1.
#pragma once

#include <string>
#include <vector>

#include "configuracion.h"
#include "servidor.h"

namespace zs {

// Settings read anew and checked whole: nothing of the running server has
// changed yet.  Everything here is owned until applied.
struct Recarga {
    Ajustes a;
    clave_valor* param = nullptr;
    clave_valor* mime = nullptr;
    std::vector<Modulo> modulos;  // loaded, not started
    Registros registros;          // the access log and trace opened at new paths
    std::vector<std::string> avisos;  // settings that take effect only at the next start
};

// The settings of `actual.archivo` again, from the file or, with `dada`
// (taken), from the list the supervisor of several loops read: required
// settings, numbers, the document root, the MIME table, the modules'
// libraries, a changed access log or trace file.  False with a one-line
// *error, and nothing is held.  The listening address and the identity
// cannot change while running: they are kept, with a warning in r->avisos.
bool preparar_recarga(const Ajustes& actual, clave_valor* param_actual, clave_valor* dada, Recarga* r,
                      std::string* error);
// Releases what a refused or applied Recarga still holds.
void descartar_recarga(Recarga* r);

// The new settings, tables and modules in place of those of `c` and `a`;
// the old modules are unloaded (their processes were relieved already).
void poner_tablas(Recarga* r, Contexto* c, Ajustes* a);

// Opens the access log and the trace at their paths again (after a
// rotation) and puts them in place of the descriptors in use: *log and
// standard output.  A file that cannot be opened keeps the old one; false
// with *error then.
bool reabrir_registros(const Ajustes& a, int* log, std::string* error);

}  // namespace zs
