// Trace helpers shared by the parser, the list printer, the CGI output parser
// and the response writer.
#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "util.h"

namespace zodere4 {

// False after util_traza(0): trace lines are not composed.
extern bool g_traza_activa;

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

// printf to the trace; nothing is formatted after util_traza(0).
void trazar_f(const char* formato, ...) __attribute__((format(printf, 1, 2)));

// A trace line whose every "%s" is the next of `textos`, escaped; a null
// text prints as (null).  The rest of `formato` is written as it is.
void trazar(const char* formato, std::initializer_list<const char*> textos);

// A trace line composed in place and written to the trace in one call when
// it ends (or fills): a write per piece costs more than the line itself.
// Nothing else may write the trace while one is open.
class Linea {
public:
    Linea() = default;
    Linea(const Linea&) = delete;
    Linea& operator=(const Linea&) = delete;
    ~Linea() { volcar(); }

    Linea& texto(std::string_view t) {
        if (g_traza_activa) poner(t.data(), t.size());
        return *this;
    }
    Linea& escapado(std::string_view t, bool lineas = false);
    // A text that may be null, escaped; null prints as (null), as in formato.
    Linea& escapado_o_nulo(const char* t) { return escapado(t != nullptr ? t : "(null)"); }
    Linea& numero(long n);
    Linea& puntero(const void* p);
    // trazar's line, added to this one.
    Linea& formato(const char* formato, std::initializer_list<const char*> textos);
    void volcar();

private:
    // Most pieces fit the line: copied in place, without a call.
    void poner(const char* datos, std::size_t largo) {
        if (largo <= sizeof buf_ - largo_) {
            std::memcpy(buf_ + largo_, datos, largo);
            largo_ += largo;
            return;
        }
        poner_largo(datos, largo);
    }
    void poner_largo(const char* datos, std::size_t largo);
    char buf_[2048];
    std::size_t largo_ = 0;
};

// util_listar's lines, added to `linea`.
void listar(Linea& linea, const clave_valor* lista);

}  // namespace zodere4
