// The child-process runner of the CGI gateway: pipes, spawn, the loop that
// feeds the program its input while draining its output under a time limit
// and a size limit, and the reaping of the one child it started.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "util/salida_cgi_impl.h"

namespace zodere4 {

// What to run and under which limits.  Every pointer is borrowed for the
// life of the ProcesoCgi.
struct OrdenCgi {
    const char* ruta = nullptr;       // file to execute; contains a '/'
    char* const* argv = nullptr;      // null-terminated
    char* const* envp = nullptr;      // the program's whole environment
    bool con_entrada = false;         // standard input on a pipe fed from `entrada`
    const char* entrada = nullptr;    // bytes written to that pipe
    std::size_t largo_entrada = 0;
    long tiempo_ms = 0;               // wall-clock limit; 0 for none
    std::size_t max_salida = 0;       // more output than this ends the program
};

enum class FinCgi {
    completo,         // the output reached its end and the program exited
    no_arranca,       // the program could not be started; see error()
    tiempo_agotado,   // killed at the time limit, output discarded
    salida_excesiva,  // killed for output past max_salida, output discarded
    error_sistema,    // no pipe could be made; see error()
};

class ProcesoCgi {
public:
    explicit ProcesoCgi(const OrdenCgi& orden) : orden_(orden) {}
    // Kills the process group and reaps the child if esperar() was not called.
    ~ProcesoCgi();
    ProcesoCgi(const ProcesoCgi&) = delete;
    ProcesoCgi& operator=(const ProcesoCgi&) = delete;

    // Starts the program and exchanges data with it until its output ends
    // and it has exited, or a limit is passed (then its process group is
    // killed).  The output goes into `salida`, which must be started.
    // SIGPIPE never reaches the process from here.
    FinCgi ejecutar(Captura& salida);
    // Reaps the child by its pid (EINTR retried).  Never waits for any other
    // child; does nothing when no child was started.
    void esperar();
    // The errno of a failed start or pipe.
    int error() const { return error_; }

private:
    FinCgi arrancar();
    FinCgi intercambiar(Captura& salida);
    void cerrar(int& fd);
    void matar_grupo();

    OrdenCgi orden_;
    pid_t pid_ = -1;
    int entrada_escritura_ = -1;  // our end of the program's standard input
    int salida_lectura_ = -1;     // our end of the program's standard output
    int pidfd_ = -1;              // readable once the child has exited
    int error_ = 0;
};

}  // namespace zodere4
