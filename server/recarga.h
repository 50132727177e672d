// Settings read again at SIGHUP, and the logs reopened at SIGUSR1.
#pragma once

#include <string>
#include <vector>

#include "servidor.h"

namespace zs {

// A settings file read anew and checked whole: nothing of the running
// server has changed yet.  Everything here is owned until applied.
struct Recarga {
    Ajustes a;
    clave_valor* param = nullptr;
    clave_valor* mime = nullptr;
    std::vector<Modulo> modulos;  // loaded, not started
    int log = -1;                 // access log opened at its new path; -1: unchanged
    int traza = -1;               // trace file opened at its new path; -1: unchanged
    std::vector<std::string> avisos;  // settings that take effect only at the next start
};

// Reads `actual.archivo` again: required settings, numbers, the document
// root, the MIME table, the modules' libraries, a changed access log or
// trace file.  False with a one-line *error, and nothing is held.  The
// listening address and the identity cannot change while running: they are
// kept, with a warning in r->avisos.
bool preparar_recarga(const Ajustes& actual, clave_valor* param_actual, Recarga* r, std::string* error);
// Releases what a refused or applied Recarga still holds.
void descartar_recarga(Recarga* r);

// What a reload must pass once the file is read: the certificate pair
// loaded (`con_tls`) and the new document root entered.  False with *error.
bool entrar_en_recarga(const Recarga& r, bool con_tls, std::string* error);
// The trace and the access log at their new paths, in place of standard
// output and *log.
void poner_registros(Recarga* r, int* log);
// The new settings, tables and modules in place of those of `c` and `a`;
// the old modules are unloaded (their processes were relieved already).
void poner_tablas(Recarga* r, Contexto* c, Ajustes* a);

// Opens the access log and the trace at their paths again (after a
// rotation) and puts them in place of the descriptors in use: *log and
// standard output.  A file that cannot be opened keeps the old one; false
// with *error then.
bool reabrir_registros(const Ajustes& a, int* log, std::string* error);

}  // namespace zs
