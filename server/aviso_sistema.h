// What the server tells its service manager (systemd's Type=notify) of its
// state: ready, reloading, stopping.  Without NOTIFY_SOCKET nothing is sent.
#pragma once

#include <string>

namespace zs {

// Takes NOTIFY_SOCKET out of the environment, so that no CGI program or
// module inherits it, and keeps it for this process.  Only the process that
// called it (the main one) sends; its forked helpers stay silent.
void tomar_aviso_sistema();

// The server listens: READY=1, with `estado` as STATUS=.
void avisar_listo(const std::string& estado);
// A reload begins: RELOADING=1 with the monotonic clock's time.
void avisar_recargando();
// A reload ended, the new settings taken or refused (`estado` says which).
void avisar_recargado(const std::string& estado);
// A stop begins.
void avisar_parando();

}  // namespace zs
