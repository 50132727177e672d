// The user and group a server started as root serves as.
#pragma once

#include <string>
#include <sys/types.h>

#include "util.h"

namespace zs {

// What start-up decided from server.usuario, server.grupo and
// server.permitir.root.
struct Identidad {
    bool cambiar = false;        // a root server takes uid and gid below
    uid_t uid = 0;
    gid_t gid = 0;
    std::string usuario;         // for initgroups and the messages
    bool cgi_prohibido = false;  // root stays root and may not run CGI programs
};

// False with a one-line *error when the named user or group does not exist.
// *aviso receives a warning for the terminal: the settings ignored by a
// server not started as root, or CGI programs refused to a root server.
bool decidir_identidad(clave_valor* param, Identidad* id, std::string* error, std::string* aviso);

// Takes the decided identity: supplementary groups, group, user, in that
// order, then checks that root cannot be had back.  False with *error when
// any step fails; the server must not go on in an unknown state.
bool tomar_identidad(const Identidad& id, std::string* error);

// Out of reach of the programs the server runs: a CGI program of the
// server's own user could otherwise take any descriptor of any of its
// processes (pidfd_getfd) or read their memory (/proc/PID/mem), where the
// TLS key and every client's bytes are.  Called first thing, so every
// process forked later is born non-dumpable; an exec (a CGI program) resets
// the flag for the program alone.  False with *error when the kernel refuses.
bool cerrar_a_los_programas(std::string* error);

}  // namespace zs
