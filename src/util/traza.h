// Trace helpers shared by the parser, the list printer, the CGI output parser
// and the response writer.
#pragma once

#include <string_view>

namespace zodere4 {

// Printed in place of a secret header value.
inline constexpr const char* kMascara = "********";

// Headers whose values carry credentials or session tokens.
bool es_cabecera_secreta(std::string_view nombre);

// The value to print for a header: the mask for a secret header, else the
// value itself.  Null stays null (printed as "(null)").
inline const char* valor_para_traza(const char* nombre, const char* valor) {
    if (nombre != nullptr && valor != nullptr && es_cabecera_secreta(nombre)) return kMascara;
    return valor;
}

}  // namespace zodere4
