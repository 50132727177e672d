// The settings of a start and of a reload, built by the same two steps:
// the settings file read and checked, then the tables it names loaded.
// The start and the reload differ only in what they do with the result.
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

// Reads `archivo` (ending in ".conf", in `carpeta`) with the library's
// reader and checks it whole (leer_ajustes), and the descriptor budget
// (ajustar_descriptores, raising the limit with `elevar`).  `sin_traza`
// keeps the reader's listing off standard output.  False when the file
// cannot be read, and nothing is held; otherwise the caller owns
// conf->param, whatever conf->revision says.
bool construir_configuracion(const std::string& archivo, const std::string& carpeta, bool elevar, bool sin_traza,
                             Configuracion* conf);

// The tables the settings name: the MIME table (a new list in *mime) and
// every module's library, loaded without starting it (app_ini runs in the
// module's own process).  False with a one-line *error; what was had is
// left in *mime and *modulos for the caller to release.
bool cargar_tablas(const Configuracion& conf, clave_valor** mime, std::vector<Modulo>* modulos, std::string* error);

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

// For -t: each module's library loads and has its three entry points.  The
// libraries are closed again; no app_ini runs.
void revisar_modulos(clave_valor* param, const Ajustes& a, Revision* r);

}  // namespace zs
