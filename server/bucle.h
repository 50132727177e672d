// The event loop of the host: one epoll set, the listening socket, the
// signals, the sweep of deadlines, one clock reading per pass.
#pragma once

#include <vector>

#include "servidor.h"

namespace zs {

struct Proceso;
struct Compartida;
struct Tablero;

// A loop among several (redes.h): its number, how many there are, its
// socket to the supervisor that holds the processes, and the figures the
// loops share.  The default: the one loop, holding its processes.
struct Puesto {
    int numero = 0;
    int redes = 1;
    int canal = -1;
    Compartida* compartida = nullptr;
    Tablero* tablero = nullptr;
    int vuelta = -1;              // the socket the processes answer this loop on
};

// Returns 0 when a stop signal arrived and the answers in hand are out, 1
// when the loop cannot be set up.  It takes `escucha` and always closes it.
// `senal` is the read end of the self-pipe, left open.  The processes are
// started beforehand; the loop restarts those that die and ends them all
// before it returns.  `escucha_tls` (-1: none) serves HTTPS with the
// context of cargar_tls and is taken and closed the same way.
// SIGHUP reads the settings again into `c` and `a` (the caller releases
// what they hold afterwards); SIGUSR1 reopens the logs.
// Among several loops, the processes are the supervisor's: `procesos` is
// empty, requests for them go up `puesto.canal`, and the limits on all
// connections and on memory are this loop's share of them.
int servir(Contexto& c, Ajustes& a, int escucha, int escucha_tls, int senal, std::vector<Proceso>* procesos,
           const Puesto& puesto = {});

}  // namespace zs
