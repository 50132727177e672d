// The login module's account table (usr, nusr): loading it from the accounts
// file and checking a password against it.
#pragma once

#include <string_view>

#include "util.h"

namespace zodere4::app4 {

// The hash method zodere4-clave writes (with libcrypt's default cost); the
// tool keeps its own copy, which test_login checks against this one.
inline constexpr const char* kMetodoDefecto = "$y$";

// What one line of the accounts file holds.
enum class Linea { vacia, cuenta, malformada, usuario_largo, metodo_no_admitido };

// Classifies one line (its line end already removed or not) and, for an
// account, fills `destino`; `destino` is untouched otherwise.  Pure.
Linea leer_linea(std::string_view linea, cuenta& destino);

// Replaces the account table by the accounts of `archivo`.  A null name or a
// file that cannot be read gives an empty table and one trace line; skipped
// lines are traced by number, never with their hash.
void cargar_cuentas(const char* archivo);

// Wipes and frees the account table; usr null and nusr 0 afterwards.
void liberar_cuentas();

// The account named `usuario` whose hash matches `clave`, or null.  An
// unknown name costs what a wrong password costs when every account shares
// one method and cost, else what one of kMetodoDefecto costs.
const cuenta* buscar_cuenta(const char* usuario, const char* clave);

}  // namespace zodere4::app4
