// The settings of a start and of a reload, built by the same steps: the
// settings read and checked, the tables they name loaded, the logs opened,
// the certificate pair loaded and the document root entered.  The start and
// the reload differ only in what they do with the result.
#pragma once

#include <string>
#include <vector>

#include "servidor.h"

namespace zs {

struct Configuracion {
    Ajustes a;
    clave_valor* param = nullptr;  // owned: util_borrar
    Revision revision;             // what the checks found
};

// Builds the settings of `archivo` (ending in ".conf", in `carpeta`) and
// checks them whole (leer_ajustes), with the descriptor budget
// (ajustar_descriptores, raising the limit with `elevar`).  The list is
// `dada` when given (taken: the list a supervisor of several loops read and
// checked, handed to a loop), or else the file read now by the library's
// reader; `sin_traza` keeps the reader's listing off standard output.
// False with *error when the file cannot be read, and nothing is held;
// otherwise the caller owns conf->param, whatever conf->revision says.
bool construir_configuracion(const std::string& archivo, const std::string& carpeta, clave_valor* dada, bool elevar,
                             bool sin_traza, Configuracion* conf, std::string* error);

// A settings list in a memory file, its pairs in order, for a loop among
// several to take what its supervisor read; -1 with errno when no file
// could be had.
int guardar_ajustes(clave_valor* param);
// The list of such a file, pair for pair; null when it is not one.
clave_valor* recobrar_ajustes(int fd);

// The tables the settings name: the MIME table (a new list in *mime) and
// every module's library, loaded without starting it (app_ini runs in the
// module's own process).  False with a one-line *error; what was had is
// left in *mime and *modulos for the caller to release.
bool cargar_tablas(const Configuracion& conf, clave_valor** mime, std::vector<Modulo>* modulos, std::string* error);

// The access log and the trace file opened for the settings `a`, not yet
// in place.  At a start (`vigentes` null) both are opened (the trace on
// /dev/null when it is off); at a reload only those whose path changed
// from `vigentes`, the settings in force.
struct Registros {
    int log = -1;                  // -1: the one in use stays
    int traza = -1;
};
bool abrir_registros(const Ajustes& a, const Ajustes* vigentes, Registros* r, std::string* error);
// Puts them in place: the trace on standard output, the access log on
// *log (its number kept when it has one of its own), standard error for a
// log without a path, none when it is off.  What was opened is closed.
// False when standard output could not take the trace.
bool poner_registros(const Ajustes& a, Registros* r, int* log);
void cerrar_registros(Registros* r);

// What a start and a reload do once the settings passed: the certificate
// pair loaded (`con_tls`; at a start as root, the key may be root's alone)
// and the document root entered, whose "." the library's paths start from.
// False with *error.
bool entrar(const Ajustes& a, bool con_tls, std::string* error);

// One server.modulo.NOMBRE setting: "library resource...".
struct Declaracion {
    std::string nombre;
    std::string biblioteca;        // empty, or no resources: the setting is malformed
    std::vector<std::string> recursos;
};
// The module settings, one per name (the last line for a name counts),
// newest first as the settings list holds them.
std::vector<Declaracion> listar_modulos(clave_valor* param);
// The path dlopen is given for a module's library.
std::string ruta_de_modulo(const Ajustes& a, const std::string& biblioteca);

// For -t: each module's library loads and has its three entry points (the
// check the loading makes).  The libraries are closed again; no app_ini runs.
void revisar_modulos(clave_valor* param, const Ajustes& a, Revision* r);

// dlclose and release of every module loaded; app_fin is the module
// process's business.
void descargar_modulos(std::vector<Modulo>* modulos);

}  // namespace zs
