// Internals of CGI output capture and parsing, shared by the exported pair in
// salida_cgi.cpp and by the CGI gateway, which needs the real data length so
// that binary output survives.
#pragma once

#include <cstddef>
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

// The header block of CGI output and where its body starts (which may be
// past the end of the data).
struct CabeceraCgi {
    std::vector<LineaCgi> lineas;
    std::size_t inicio_cuerpo = 0;
};

// Splits `n` bytes of CGI output into header lines; never reads at or past
// `n` (a position there reads as a zero byte).  Always yields at least one
// line, possibly with an empty name and value.
CabeceraCgi analizar_cabecera_cgi(const char* datos, std::size_t n);

// Parses `n` bytes of CGI output into `res` like util_procesar_cabecera, but
// the body is every byte after the header block, zero bytes included, and
// Content-Length counts them all.
void procesar_salida_cgi(respuesta* res, const char* datos, std::size_t n, const char* metodo);

}  // namespace zodere4
