// The environment of a CGI program in the standard (CGI/1.1) mode, built as
// a pure function of the request, the settings and what the host told of the
// connection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util.h"

namespace zodere4 {

// What the gateway resolved for one run.  Every member is borrowed.
struct DatosCgi {
    const peticion* pet = nullptr;
    clave_valor* param = nullptr;
    const conexion* con = nullptr;   // null: the host told nothing
    std::string_view programa;       // physical path run, from the working directory
    std::string_view script_name;    // URL path of the program, decoded
    std::string_view path_info;      // the decoded rest of the path; may be empty
    std::string_view raiz;           // document root: the working directory
    bool con_cuerpo = true;          // false on a local redirect: no body goes on
};

// The program's whole environment as NAME=value texts.  False when a value
// taken from the request would hold a line break (then `envp` is left
// incomplete and the request must be refused).
bool entorno_estandar(const DatosCgi& d, std::vector<std::string>& envp);

}  // namespace zodere4
