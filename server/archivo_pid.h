// The pid file: the main process's pid, for whatever signals the server
// without a service manager (logrotate's postrotate).
#pragma once

#include <string>

namespace zs {

// Writes getpid() and a newline into `ruta` (mode 644, replacing what was
// there); false with *error.  Called once the port is bound and before root
// is given up, so a pid file in a folder of root's is written too.
bool escribir_pid(const std::string& ruta, std::string* error);
// Removes it at the exit; a line on standard error when it cannot (a
// folder the server's user may not write).
void borrar_pid(const std::string& ruta);

}  // namespace zs
