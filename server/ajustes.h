// Reading and checking the settings, and the descriptors the server needs.
#pragma once

#include <string>
#include <string_view>

#include "servidor.h"

namespace zs {

// Makes descriptors 0 to 2 valid (/dev/null where closed) and standard input
// /dev/null, open across exec.  First thing at start-up, before anything else
// is opened.  False when /dev/null cannot be had.
bool descriptores_estandar();

// The library cuts the settings file's name to what it keeps and would read
// another file; false with a message for such a name.
bool nombre_de_ajustes_valido(const std::string& archivo, std::string* error);

// The settings list of `base`.conf, or null.  `sin_traza` keeps the reader's
// listing off standard output, for -t.
clave_valor* leer_archivo_de_ajustes(const std::string& base, bool sin_traza);

// Reads the host's settings from the library's settings list, puts the
// resolved paths back into it, and checks every setting the server and the
// library read: required keys, numbers, addresses, paths that must exist or
// be writable, and private files kept out of the document root.
Revision leer_ajustes(clave_valor* param, Ajustes* a);

// Raises the soft descriptor limit to the hard one (with `elevar`; a check
// only reckons with it) and lowers max_conexiones, with a warning, so that
// files, pipes and the sockets of the worker and of the `modulos` module
// processes always find descriptors.
void ajustar_descriptores(size_t modulos, Ajustes* a, bool elevar, Revision* r);
// In a worker or module process: the soft limit the server was started
// with, which its CGI programs then inherit (a program that closes every
// descriptor up to the limit stays quick).
void devolver_limite_de_descriptores();

// Prints the warnings and then the problems on standard error; true when
// there is no problem.
bool informar(const Revision& r);

// An absolute form of `ruta`, taken relative to `base` when relative.
std::string ruta_absoluta(std::string_view base, std::string_view ruta);

}  // namespace zs
