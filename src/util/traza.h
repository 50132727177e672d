// Trace helpers shared by the parser, the list printer, the CGI output parser
// and the response writer.
#pragma once

#include <initializer_list>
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

// Writes `texto` to the trace with every control byte but TAB as \xNN, so
// text from clients and programs can neither forge trace lines nor drive the
// terminal that shows them.  With `lineas`, CR and LF stay as they are, for
// the outputs the trace shows whole.
void escribir_escapado(std::string_view texto, bool lineas = false);

// Trace pieces written as printf's %s, %ld and %p would write them, without
// its format parsing: the static answer's trace prints several per request.
void escribir(std::string_view texto);
void escribir_numero(long n);
void escribir_puntero(const void* p);

// A trace line whose every "%s" is the next of `textos`, escaped; a null
// text prints as (null).  The rest of `formato` is written as it is.
void trazar(const char* formato, std::initializer_list<const char*> textos);

}  // namespace zodere4
