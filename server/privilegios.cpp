// The user and group a server started as root serves as.
#include "privilegios.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <vector>

namespace zs {
namespace {

// A setting left empty counts as one not given, so callers test for null alone.
const char* ajuste(clave_valor* param, const char* clave) {
    const char* v = util_buscar(param, clave);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

// The lookups return 0 with no entry when the name is simply unknown, and an error number when the
// search itself failed; `e` tells the two apart.
std::string no_existe(const char* clave, const char* nombre, int e) {
    return std::string(clave) + " '" + nombre + "': " + (e != 0 ? strerror(e) : "no such name");
}

}  // namespace

bool decidir_identidad(clave_valor* param, Identidad* id, std::string* error, std::string* aviso) {
    const char* usuario = ajuste(param, "server.usuario");
    const char* grupo = ajuste(param, "server.grupo");
    // Without root there is nothing to give up: *id is left as it came, and with `cambiar` false
    // tomar_identidad does nothing.
    if (geteuid() != 0) {
        if (usuario != nullptr || grupo != nullptr)
            *aviso = "server.usuario and server.grupo are ignored: the server was not started as root";
        return true;
    }
    if (usuario == nullptr) {
        const char* permitir = ajuste(param, "server.permitir.root");
        if (permitir != nullptr && strcmp(permitir, "si") == 0) return true;
        // Set whether or not CGI is configured; only the warning depends on the extension being
        // set.
        id->cgi_prohibido = true;
        if (ajuste(param, "server.cgi.extension") != nullptr)
            *aviso = "started as root without server.usuario: CGI programs are refused with 403 "
                     "(set server.usuario, or server.permitir.root = si)";
        return true;
    }
    // Holds the strings the entries point to. The group lookup overwrites it, which is harmless
    // because only the numeric ids are taken from `pw`.
    std::vector<char> espacio(65536);
    passwd pw{}, *p = nullptr;
    int e = getpwnam_r(usuario, &pw, espacio.data(), espacio.size(), &p);
    if (p == nullptr) {
        *error = no_existe("server.usuario", usuario, e);
        return false;
    }
    id->usuario = usuario;
    id->uid = pw.pw_uid;
    // The user's primary group, which server.grupo replaces when given.
    id->gid = pw.pw_gid;
    if (grupo != nullptr) {
        group gr{}, *g = nullptr;
        e = getgrnam_r(grupo, &gr, espacio.data(), espacio.size(), &g);
        if (g == nullptr) {
            *error = no_existe("server.grupo", grupo, e);
            return false;
        }
        id->gid = gr.gr_gid;
    }
    // Set only after both lookups succeeded, so a failed decision asks for no change.
    id->cambiar = true;
    // A user of uid 0 is root under another name: CGI programs would run as root.
    const char* permitir = ajuste(param, "server.permitir.root");
    id->cgi_prohibido = id->uid == 0 && (permitir == nullptr || strcmp(permitir, "si") != 0);
    return true;
}

bool tomar_identidad(const Identidad& id, std::string* error) {
    if (!id.cambiar) return true;
    // Reads errno when called, so it must follow the failed call directly. Checks that are not
    // system calls set errno themselves first.
    auto fallo = [&](const char* paso) {
        *error = "cannot become user " + id.usuario + ": " + paso + ": " + strerror(errno);
        return false;
    };
    // Groups go first because setuid takes away the right to change them: done later, the process
    // would keep root's supplementary groups or fail here.
    if (initgroups(id.usuario.c_str(), id.gid) != 0) return fallo("initgroups");
    if (setgid(id.gid) != 0) return fallo("setgid");
    // Called by root, this replaces the real, effective and saved ids together.
    if (setuid(id.uid) != 0) return fallo("setuid");
    if (getuid() != id.uid || geteuid() != id.uid || getgid() != id.gid || getegid() != id.gid) {
        errno = EPERM;
        return fallo("the process ids did not change");
    }
    // This call is meant to fail; success would show that root is still within reach. For uid 0 it
    // would succeed anyway, so it is not tried.
    if (id.uid != 0 && setuid(0) == 0) {
        errno = EPERM;
        return fallo("root could be taken back");
    }
    // A change of user sets the flag from fs.suid_dumpable, which an
    // administrator may have made 1: set again.
    return cerrar_a_los_programas(error);
}

bool cerrar_a_los_programas(std::string* error) {
    // Set and then read back: only a flag that reads 0 counts as done.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0) return true;
    *error = std::string("cannot make the server's memory private: prctl(PR_SET_DUMPABLE): ") + strerror(errno);
    return false;
}

}  // namespace zs
