// Several connection loops (server.procesos.red above 1): the process the
// server started as becomes their supervisor.  It serves no connection; it
// forks the loops, each with a listening socket of its own on the same port,
// holds the CGI workers and the module processes for all of them, passes
// the loops' requests to those processes and their answers back, replaces a
// loop that dies and passes the signals on to every loop.
#pragma once

#include <vector>

#include "servidor.h"

namespace zs {

struct Proceso;

// One listening socket per loop, for each port (tls: empty when none).
struct Escuchas {
    std::vector<int> planas;
    std::vector<int> tls;
};

// Returns 0 once a stop signal arrived and every loop has finished its
// answers, 1 when it cannot start; the processes are ended before it
// returns, and the listening sockets closed.  `senal` is the read end of the
// self-pipe; `senal_propia` gives a forked loop a self-pipe of its own and
// returns its read end (-1: none could be had).  SIGHUP and SIGUSR1 are
// carried out here for the processes and passed on to the loops.
int supervisar_redes(Contexto& c, Ajustes& a, Escuchas& escuchas, int senal, std::vector<Proceso>* procesos,
                     int (*senal_propia)());

}  // namespace zs
