// The access log and the loop's trace, written in batches of whole lines.
#pragma once

#include <chrono>
#include <string>

#include "servidor.h"

namespace zs {

// What the access log says of one request: the request line, and the
// Referer and User-Agent for the combined format (empty: none), as the
// client sent them.
struct Acceso {
    const std::string& linea;
    const std::string& referente;
    const std::string& agente;
    int estado;
    long bytes;
};
// Adds one line for a request to the batch, in `formato` (nothing when `log`
// is -1: no log is kept).
void registrar_acceso(int log, FormatoLog formato, const std::string& cliente, const Acceso& acceso);
// Writes the waiting lines; the loop calls it when they are due and at its end.
void vaciar_registro(int log);
// The longest a line waits before it is written.
constexpr auto kPlazoRegistro = std::chrono::milliseconds(100);
bool registro_vence(Reloj::time_point ahora);
bool registro_pendiente();
// The loop's trace is written in batches of whole requests: when 64 KiB are
// waiting, within kPlazoRegistro, and at the end (`todo`).  Nothing when
// `con_traza` is false.
void trazar_al_dia(bool con_traza, Reloj::time_point ahora, bool todo);

}  // namespace zs
