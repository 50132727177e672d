// Internals of CGI output capture and parsing, shared by the exported pair in
// salida_cgi.cpp and by the CGI gateway, which needs the real data length so
// that binary output survives.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util.h"

namespace zodere4 {

inline constexpr std::size_t kBloque = 1024;

// A growing heap buffer (malloc) for a program's output.  Its size is always
// a whole number of blocks and the data is always followed by at least one
// zero byte; soltar() hands it over with every byte after the data zero.
// The destructor frees what was not taken.
class Captura {
public:
    Captura() = default;
    ~Captura();
    Captura(const Captura&) = delete;
    Captura& operator=(const Captura&) = delete;

    // Allocates the first zero-filled block; false when it cannot be had.
    bool iniciar();
    // Makes sure at least one byte of free room precedes the final zero,
    // growing the buffer geometrically but never beyond `tope` bytes of
    // data (plus the zero).  False when no room can be had.
    bool asegurar_espacio(std::size_t tope);
    char* libre() { return datos_ + usado_; }
    // Free room for data, the trailing zero byte excluded.
    std::size_t espacio() const { return tamanio_ - usado_ - 1; }
    void avanzar(std::size_t n) {
        usado_ += n;
        datos_[usado_] = '\0';
    }
    // Appends bytes (growing as needed, no cap); false when memory runs out.
    bool agregar(const char* p, std::size_t n);

    const char* datos() const { return datos_; }
    std::size_t usado() const { return usado_; }
    std::size_t tamanio() const { return tamanio_; }
    // Hands the buffer over, the rest after the data zeroed; the caller
    // frees it with free().
    char* soltar();

private:
    char* datos_ = nullptr;
    std::size_t usado_ = 0;
    std::size_t tamanio_ = 0;
};

// One header line of CGI output as the reader delimits it.
struct LineaCgi {
    std::string_view clave;
    std::string_view valor;
};

// The header block of CGI output and where its body starts.  `error` says
// why the block is malformed (then nothing of it may reach a client); null
// when it is sound.
struct CabeceraCgi {
    std::vector<LineaCgi> lineas;
    std::size_t inicio_cuerpo = 0;
    const char* error = nullptr;
};

// Splits `n` bytes of CGI output into header lines, which end in CR LF or
// LF; the block ends at the first empty line.  A line without ':', a name
// that is not an HTTP token, a control character other than TAB in a value,
// or output that ends before the empty line make the block malformed.
// Never reads at or past `n`.
CabeceraCgi analizar_cabecera_cgi(const char* datos, std::size_t n);

// How the gateway reads the header lines.  In the standard mode Status and
// Location are CGI fields: they set the status, and a local Location
// without body asks for another resource instead.
struct SalidaCgi {
    bool estandar = false;
    std::string redireccion;  // filled with the local path asked for
};

// Parses `n` bytes of CGI output into `res` like util_procesar_cabecera,
// but the body is every byte after the header block, zero bytes included,
// and Content-Length counts them all.  Malformed output, or an invalid
// Status in the standard mode, gives 502 without body or added header.  A
// local redirect fills `salida.redireccion` and leaves `res` untouched.
void procesar_salida_cgi(respuesta* res, const char* datos, std::size_t n, const char* metodo, SalidaCgi& salida);

}  // namespace zodere4
