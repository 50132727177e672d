// The supervision by the loop of the host's own processes, the CGI workers
// and the one process of each module (what runs in them: obrero.h): start,
// replace, retire, reap, and the queues of requests waiting for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <sys/types.h>
#include <vector>

#include "canal.h"
#include "conexion.h"
#include "servidor.h"

namespace zs {

// A process of the host's own: a CGI worker or the one process of a module.
// Each takes one request at a time over a Unix socket pair.
struct Proceso {
    int modulo = -1;              // index into the modules, or -1 for a CGI worker
    pid_t pid = -1;
    int canal = -1;               // the loop's end of the socket pair; -1: not running
    int cliente = -1;             // connection whose request it holds; -1: free
    uint64_t id = 0;              // ...and that connection's id
    int red = -1;                 // ...and its loop, in the supervisor of several (Turno)
    uint32_t vida = 0;
    std::chrono::steady_clock::time_point inicio;
    bool retirado = false;        // of settings replaced by a reload: takes no more requests
};

// Forks the process `p` describes; the child closes every descriptor of the
// loop's and serves requests until its socket reaches end of input.  False
// with errno set when no process could be had.
bool lanzar(Proceso* p, const Contexto& c);
// Ends every process: the CGI workers together, then the modules one by
// one, newest first, each after its app_fin.  Waits for each.
void parar_procesos(std::vector<Proceso>* procesos);
// Makes the server the child subreaper of everything it starts, so the
// orphans of CGI programs come to it to be reaped rather than to whatever
// init there is (or none, in a container).
void adoptar_huerfanos();
// Reaps every child that has ended, without waiting.  A worker or module
// process among them gets pid -1 and leaves `por_recoger`, so nobody waits
// for its number again once the system reuses it.  Safe between library
// calls only: the library waits for its own CGI programs within the call.
// The processes a reload retired (`retirados`) are told apart the same way.
void recoger_hijos(std::vector<Proceso>* procesos, std::vector<pid_t>* por_recoger,
                   std::vector<Proceso>* retirados = nullptr);
struct Cuadrilla;
struct Tablero;

// Where the requests for the processes come from: the loop's own
// connections, or the loops of the supervisor of several.
struct Procedencia {
    virtual ~Procedencia() = default;
    // The request of `t` still waits for its process.
    virtual bool espera(Entorno& e, const Turno& t) = 0;
    // Hands it to the free process `p`; false when it could not go, and it
    // stays where it waited.
    virtual bool entregar(Entorno& e, Proceso& p, const Turno& t) = 0;
    // The answer of a process of `modulo` to `t`: `fd` the answer file, or
    // -1 with the answer's text in `texto` (r.en_linea), and `cuerpo` the
    // file its body follows from, or -1; both taken.
    virtual void responder(Entorno& e, int modulo, const Turno& t, const Contestacion& r, int fd, int cuerpo,
                           std::string texto) = 0;
    // `t` gets the host's own `estado` (502, 503) instead.
    virtual void rechazar(Entorno& e, int modulo, const Turno& t, int estado) = 0;
};

// The loop's own connections.
Procedencia& procedencia_local();

// What a loop keeps of its processes, its crew (not the supervisor of
// several loops, redes.h, which holds them for all of them).
struct Cuadrilla {
    Procedencia* procedencia = &procedencia_local();
    // A loop among several: its socket to the supervisor, which holds the
    // processes; -1: the loop holds them itself.
    int maestro = -1;
    // ...and where the loops' status figures meet (tablero.h); null: one loop.
    Tablero* tablero = nullptr;
    int red = 0;
    int redes = 1;
    std::vector<Proceso>* procesos = nullptr;  // borrowed from the caller of servir; started there
    // Processes of replaced settings that finish what they hold, then end.
    std::vector<Proceso> retirados;
    std::vector<pid_t> por_recoger;  // ended processes not yet waited for
    Reloj::time_point recogidos{};   // when children were last waited for
    std::deque<Turno> cola_cgi;
    std::vector<std::deque<Turno>> cola_modulo;
};

// Watches every process's socket; false when one cannot be watched.
bool vigilar_procesos(Cuadrilla& s, int epoll);
// The process whose socket is `fd`, running or retired; null for none.
Proceso* proceso_de(Cuadrilla& s, int fd);
// The whole request of `k` goes to a free process of module `modulo` (-1: a
// CGI worker), or waits in its queue; a full queue answers 503.
void encolar(Cuadrilla& s, Entorno& e, Conexion& k, int modulo);
// The same for a request that reached the supervisor of several loops.
void encolar_turno(Cuadrilla& s, Entorno& e, const Turno& t, int modulo);
// What came down from the supervisor (answers, refusals) on `canal`: its
// socket, or the one processes send their answers to straight.  The
// settings of a reload are left in *ajustes, for the loop to take between
// passes (a later file in place of one not yet taken).  False when it is
// gone.
bool leer_supervisor(Entorno& e, int canal, int* ajustes);
// A connection of a loop among several ends while its request waits in
// the supervisor's queue: the supervisor drops it.
void retirar_de_la_cola(Cuadrilla& s, const Conexion& k);
// A loop among several took the settings read again (`tomada`), or refused
// them.
void avisar_recarga(Cuadrilla& s, bool tomada);
// Answers that came from the process, or its end (its client gets 502).
void leer_proceso(Cuadrilla& s, Entorno& e, Proceso& p);
// Retired processes end once free: CGI workers at once, modules one at a
// time, newest first.
void retirar(Cuadrilla& s, Entorno& e);
// Ended processes are waited for; those due are started again.
void cuidar_procesos(Cuadrilla& s, Entorno& e);
// Sends `senal` to every process, running or retired.
void avisar_procesos(const Cuadrilla& s, int senal);
// A reload: every process is retired and as many new ones as the new
// settings ask for are started in this pass (cuidar_procesos).  Requests
// queued for a module go to the module of that name in `nuevos`; those of
// a module gone get 503.  Before the modules in e.c are replaced.
void relevar(Cuadrilla& s, Entorno& e, const std::vector<Modulo>& nuevos, int trabajadores);
// At the end of the loop: what is left of the retired, the same order,
// waited for.
void terminar_retirados(Cuadrilla& s);

}  // namespace zs
