// The supervisor of several connection loops.  Its own loop watches the
// signal pipe, one socket pair per loop and the sockets of its processes;
// a loop's request waits here, in the queue of its process, exactly as a
// single loop's would (procesos.h), and its answer goes back down.
#include "redes.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "bucle.h"
#include "canal.h"
#include "compartida.h"
#include "configuracion.h"
#include "conexion.h"
#include "procesos.h"
#include "recarga.h"
#include "aviso_sistema.h"
#include "tablero.h"
#include "tls.h"

namespace zs {
namespace {

using std::chrono::seconds;

// A loop that dies this soon after its start is started again only after
// this pause, so one that cannot start does not spin the supervisor.
constexpr auto kPausaReinicio = seconds(1);
// A loop still running this long after the stop was passed on is killed.
constexpr auto kPlazoParada = seconds(30);
constexpr int kPasoMs = 250;
// Each loop's socket holds this much before a busy loop must read it.
constexpr int kBufferCanal = 4 << 20;

// An answer for a loop whose socket was full, with the files it carries
// (or its text, b.r.en_linea).
struct Saliente {
    Bajada b;
    int fd;
    int cuerpo;
    std::string texto = {};
};

void cerrar(Saliente& m) {
    if (m.fd >= 0) close(m.fd);
    if (m.cuerpo >= 0) close(m.cuerpo);
    m.fd = m.cuerpo = -1;
}

struct Lazo {
    pid_t pid = -1;
    int canal = -1;               // the supervisor's end; -1: not running
    int vuelta = -1;              // the processes' end of the socket they answer the loop on
    uint32_t vida = 0;            // one more at each start: answers for an ended life are dropped
    Reloj::time_point inicio;
    std::deque<Saliente> salida;  // waiting for room in the socket, in order
    bool con_salida = false;      // watched for room
    bool recargando = false;      // told to read the settings again; not yet done
};

// Sends what waited for room, in order; the socket is watched for room
// while any is left.
void vaciar_salida(Lazo& l, int epoll) {
    while (!l.salida.empty()) {
        Saliente& m = l.salida.front();
        if (!enviar_con_texto(l.canal, &m.b, sizeof m.b, m.texto, m.fd, m.cuerpo)) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // The loop is gone; its end is read in this pass.
            for (Saliente& x : l.salida) cerrar(x);
            l.salida.clear();
            break;
        }
        cerrar(m);
        l.salida.pop_front();
    }
    bool quiere = !l.salida.empty();
    if (quiere != l.con_salida && vigilar(epoll, l.canal, quiere ? EPOLLIN | EPOLLOUT : EPOLLIN, EPOLL_CTL_MOD))
        l.con_salida = quiere;
}

void bajar(Lazo& l, int epoll, Saliente m) {
    if (l.canal < 0) {
        cerrar(m);
        return;
    }
    l.salida.push_back(std::move(m));
    vaciar_salida(l, epoll);
}

struct ClaveTurno {
    int red;
    uint32_t vida;
    uint64_t id;
    auto operator<=>(const ClaveTurno&) const = default;
};

ClaveTurno clave_de(const Turno& t) { return {t.red, t.vida, t.id}; }

// The loops' requests: each kept here, with its text, until its process
// takes it.
class Remotas final : public Procedencia {
public:
    explicit Remotas(std::vector<Lazo>& lazos) : lazos_(lazos) {}
    ~Remotas() override {
        for (auto& [clave, p] : pendientes_)
            if (p.fd >= 0) close(p.fd);
    }
    Remotas(const Remotas&) = delete;
    Remotas& operator=(const Remotas&) = delete;

    // `fd`: its memory file; -1 with the text in `texto`.
    void guardar(const Turno& t, const Pedido& pedido, int fd, std::string texto) {
        auto [it, nueva] = pendientes_.try_emplace(clave_de(t), Pendiente{pedido, fd, {}});
        if (!nueva && it->second.fd >= 0) close(it->second.fd);
        it->second = {pedido, fd, std::move(texto)};
    }

    // Its client left: dropped, and the loop told, unless a process has it
    // already (its answer follows).
    void retirar(Entorno& e, const Turno& t) {
        if (!soltar(t)) return;
        if (vigente(t)) bajar(lazos_[static_cast<size_t>(t.red)], e.epoll, {{t.id, t.fd, -1, kRetirada, {}}, -1, -1});
    }

    // A loop ended: what it asked for and nobody took yet is dropped.
    void olvidar(int red) {
        std::erase_if(pendientes_, [red](auto& par) {
            if (par.first.red != red) return false;
            if (par.second.fd >= 0) close(par.second.fd);
            return true;
        });
    }

    bool espera(Entorno&, const Turno& t) override {
        return vigente(t) && pendientes_.contains(clave_de(t));
    }

    bool entregar(Entorno&, Proceso& p, const Turno& t) override {
        auto it = pendientes_.find(clave_de(t));
        if (it == pendientes_.end()) return false;
        // The loop's own socket goes along: the answer goes straight back
        // to it, one process switch fewer on the way.
        int vuelta = lazos_[static_cast<size_t>(t.red)].vuelta;
        Pendiente& q = it->second;
        bool ido;
        if (q.fd < 0) {
            ido = enviar_con_texto(p.canal, &q.pedido, sizeof q.pedido, q.texto, -1, vuelta);
        } else {
            ido = enviar_con_fd(p.canal, &q.pedido, sizeof q.pedido, q.fd, vuelta);
        }
        if (!ido) return false;
        if (q.fd >= 0) close(q.fd);
        pendientes_.erase(it);
        p.cliente = t.fd;
        p.id = t.id;
        p.red = t.red;
        p.vida = t.vida;
        return true;
    }

    void responder(Entorno& e, int modulo, const Turno& t, const Contestacion& r, int fd, int cuerpo,
                   std::string texto) override {
        Saliente m{{t.id, t.fd, modulo, 0, r}, fd, cuerpo, std::move(texto)};
        if (!vigente(t) || r.largo == kALaRed) {
            cerrar(m);
            return;
        }
        bajar(lazos_[static_cast<size_t>(t.red)], e.epoll, std::move(m));
    }

    void rechazar(Entorno& e, int modulo, const Turno& t, int estado) override {
        soltar(t);
        if (vigente(t)) bajar(lazos_[static_cast<size_t>(t.red)], e.epoll, {{t.id, t.fd, modulo, estado, {}}, -1, -1});
    }

private:
    struct Pendiente {
        Pedido pedido;
        int fd;                   // the request's memory file; -1: its text is `texto`
        std::string texto;
    };

    // The request of `t` leaves, with its memory file; false when none waited.
    bool soltar(const Turno& t) {
        auto it = pendientes_.find(clave_de(t));
        if (it == pendientes_.end()) return false;
        if (it->second.fd >= 0) close(it->second.fd);
        pendientes_.erase(it);
        return true;
    }

    bool vigente(const Turno& t) const {
        if (t.red < 0 || static_cast<size_t>(t.red) >= lazos_.size()) return false;
        const Lazo& l = lazos_[static_cast<size_t>(t.red)];
        return l.canal >= 0 && l.vida == t.vida;
    }

    std::vector<Lazo>& lazos_;
    std::map<ClaveTurno, Pendiente> pendientes_;
};

struct Supervision {
    Supervision(Contexto& contexto, Ajustes& ajustes, Escuchas& e, std::vector<Proceso>* procesos)
        : c(contexto), a(ajustes), escuchas(e), lazos(e.planas.size()), remotas(lazos) {
        s.procesos = procesos;
        s.procedencia = &remotas;
    }
    Contexto& c;
    Ajustes& a;
    Escuchas& escuchas;
    std::vector<Lazo> lazos;
    Remotas remotas;
    Compartida* compartida = nullptr;
    Tablero* tablero = nullptr;
    Cuadrilla s;
    Entorno e;
    int (*senal_propia)() = nullptr;
    bool parando = false;
    Reloj::time_point parada;
    bool recarga_en_curso = false;  // "settings reloaded" waits for every loop
    bool recarga_rehusada = false;  // ...one of which refused the settings
};

// Closes every descriptor but those in `quedan`: the loop holds none of the
// supervisor's sockets, so each end the supervisor closes is seen as closed.
void quedarse_con(std::vector<int> quedan) {
    std::sort(quedan.begin(), quedan.end());
    unsigned desde = 0;
    for (int fd : quedan) {
        if (fd < 0) continue;
        if (static_cast<unsigned>(fd) > desde) close_range(desde, static_cast<unsigned>(fd) - 1, 0);
        desde = static_cast<unsigned>(fd) + 1;
    }
    close_range(desde, ~0U, 0);
}

// In the child: loop number `i` on its own listening sockets.
[[noreturn]] void correr_lazo(Supervision& v, size_t i, int canal, int vuelta, pid_t supervisor) {
    prctl(PR_SET_NAME, "zodere4-red");
    // Its supervisor killed, the loop finishes what it has and ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != supervisor) _exit(1);
    int plana = v.escuchas.planas[i];
    int tls = v.escuchas.tls.empty() ? -1 : v.escuchas.tls[i];
    quedarse_con({0, 1, 2, v.c.log, plana, tls, canal, vuelta});
    int senal = v.senal_propia();
    sigset_t todas;
    sigfillset(&todas);
    sigprocmask(SIG_UNBLOCK, &todas, nullptr);
    // The answers' memory file is each loop's own.
    v.c.memoria = memfd_create("respuesta", MFD_CLOEXEC);
    if (senal < 0 || v.c.memoria < 0) {
        fprintf(stderr, "zodere4-server: a connection loop cannot start: %s\n", strerror(errno));
        _exit(1);
    }
    std::vector<Proceso> ninguno;
    Puesto puesto{static_cast<int>(i), static_cast<int>(v.lazos.size()), canal, v.compartida, v.tablero, vuelta};
    int rc = servir(v.c, v.a, plana, tls, senal, &ninguno, puesto);
    fflush(nullptr);
    // What the supervisor owns is not the loop's to release.
    _exit(rc);
}

bool lanzar_lazo(Supervision& v, size_t i) {
    Lazo& l = v.lazos[i];
    l.inicio = v.e.ahora;
    int par[2], vuelta[2];
    // Both ends of the supervisor's socket are read and written without waiting.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, par) != 0) return false;
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, vuelta) != 0) {
        close(par[0]);
        close(par[1]);
        return false;
    }
    // The processes block on a full one (the loop reads it as it can); the
    // loop reads it without waiting.
    setsockopt(vuelta[1], SOL_SOCKET, SO_SNDBUF, &kBufferCanal, sizeof kBufferCanal);
    setsockopt(vuelta[0], SOL_SOCKET, SO_RCVBUF, &kBufferCanal, sizeof kBufferCanal);
    if (!sin_espera(vuelta[0])) {
        for (int fd : {par[0], par[1], vuelta[0], vuelta[1]}) close(fd);
        return false;
    }
    for (int fd : par) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBufferCanal, sizeof kBufferCanal);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBufferCanal, sizeof kBufferCanal);
    }
    // A signal between the fork and the loop's own pipe would be lost:
    // held until the loop can take it.
    sigset_t todas, antes;
    sigfillset(&todas);
    sigprocmask(SIG_BLOCK, &todas, &antes);
    fflush(stdout);
    fflush(stderr);
    pid_t supervisor = getpid();
    pid_t pid = fork();
    if (pid == 0) correr_lazo(v, i, par[1], vuelta[0], supervisor);
    int error = errno;
    sigprocmask(SIG_SETMASK, &antes, nullptr);
    close(par[1]);
    close(vuelta[0]);
    if (pid < 0 || !vigilar(v.e.epoll, par[0], EPOLLIN, EPOLL_CTL_ADD)) {
        close(par[0]);
        close(vuelta[1]);
        errno = error;
        return false;
    }
    l.pid = pid;
    l.canal = par[0];
    l.vuelta = vuelta[1];
    ++l.vida;
    return true;
}

// A reload is done once every loop running has taken the new settings (a
// loop that refuses them says so itself).
void confirmar_recarga(Supervision& v) {
    if (!v.recarga_en_curso) return;
    for (const Lazo& l : v.lazos)
        if (l.canal >= 0 && l.recargando) return;
    v.recarga_en_curso = false;
    // A loop that refused said why itself; the others run the new settings.
    if (v.recarga_rehusada) {
        avisar_recargado("reload refused by a connection loop; the others took the settings of " + v.a.archivo);
        return;
    }
    fprintf(stderr, "zodere4-server: settings reloaded from %s\n", v.a.archivo.c_str());
    avisar_recargado("settings reloaded from " + v.a.archivo);
}

void lazo_perdido(Supervision& v, size_t i) {
    Lazo& l = v.lazos[i];
    epoll_ctl(v.e.epoll, EPOLL_CTL_DEL, l.canal, nullptr);
    close(l.canal);
    l.canal = -1;
    // Processes answering the ended loop find its socket closed.
    close(l.vuelta);
    l.vuelta = -1;
    l.con_salida = false;
    for (Saliente& m : l.salida) cerrar(m);
    l.salida.clear();
    v.remotas.olvidar(static_cast<int>(i));
    // Its connections are gone with it.
    olvidar_red(v.compartida, static_cast<int>(i));
    l.recargando = false;
    confirmar_recarga(v);
    // Its end closed as it exited; reaped with the other children.
    if (l.pid > 0) v.s.por_recoger.push_back(l.pid);
    l.pid = -1;
    if (!v.parando) fprintf(stderr, "zodere4-server: a connection loop ended unexpectedly; starting another\n");
}

// The loop's requests for a process; false when the loop is gone.
bool leer_subidas(Supervision& v, size_t i) {
    Lazo& l = v.lazos[i];
    // A short request comes inside the message, after its Subida.
    static char mensaje[sizeof(Subida) + kPedidoEnLinea];
    for (;;) {
        Subida u{};
        int fd = -1;
        ssize_t n = recibir_con_fd(l.canal, mensaje, sizeof mensaje, &fd);
        if (n >= static_cast<ssize_t>(sizeof u)) memcpy(&u, mensaje, sizeof u);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) {
            if (fd >= 0) close(fd);
            return false;
        }
        Turno t{u.fd, u.id, static_cast<int>(i), l.vida};
        if (n == static_cast<ssize_t>(sizeof u) && u.modulo == kRecargada) {
            if (fd >= 0) close(fd);
            if (u.id != 0) v.recarga_rehusada = true;
            l.recargando = false;
            confirmar_recarga(v);
            continue;
        }
        if (n == static_cast<ssize_t>(sizeof u) && u.modulo == kRetirada) {
            if (fd >= 0) close(fd);
            v.remotas.retirar(v.e, t);
            continue;
        }
        // The text in its file or in the message, never both, never neither.
        size_t en_linea = n >= static_cast<ssize_t>(sizeof u) ? static_cast<size_t>(n) - sizeof u : 0;
        if (n < static_cast<ssize_t>(sizeof u) || u.pedido.en_linea != en_linea || (fd >= 0) == (en_linea > 0)) {
            if (fd >= 0) close(fd);
            v.remotas.rechazar(v.e, -1, t, 503);
            continue;
        }
        v.remotas.guardar(t, u.pedido, fd, std::string(mensaje + sizeof u, en_linea));
        // A loop that has not taken the supervisor's new settings yet: a
        // module it knows may be gone here.
        if (u.modulo < -1 || u.modulo >= static_cast<int>(v.c.modulos->size())) {
            v.remotas.rechazar(v.e, u.modulo, t, 503);
            continue;
        }
        encolar_turno(v.s, v.e, t, u.modulo);
    }
}

void avisar_lazos(const Supervision& v, int senal) {
    for (const Lazo& l : v.lazos)
        if (l.canal >= 0 && l.pid > 0) kill(l.pid, senal);
}

// SIGHUP: the settings are read and checked here, once, for the processes
// and for the loops started from now on; each running loop is handed the
// same list down its socket (after the answers already going to it) and
// builds its settings from it, never from the file, which may have changed
// since.  A refused file is refused here, and the loops are not told.
void recargar(Supervision& v) {
    Recarga r;
    std::string error;
    std::vector<int> copias;  // the list's memory file, one descriptor for each loop
    avisar_recargando();
    auto rehusar = [&](const std::string& por_que) {
        std::string linea = "reload refused, the settings in force stay: " + por_que;
        fprintf(stderr, "zodere4-server: %s\n", linea.c_str());
        avisar_recargado(linea);
        descartar_recarga(&r);
        for (int fd : copias)
            if (fd >= 0) close(fd);
    };
    if (!preparar_recarga(v.a, v.c.param, nullptr, &r, &error)) return rehusar(error);
    // Every loop's copy is had before anything changes: a loop left untold
    // would stay on the old settings.
    int lista = guardar_ajustes(r.param);
    if (lista < 0) return rehusar(std::string("memfd_create: ") + strerror(errno));
    copias.push_back(lista);
    for (size_t i = 1; i < v.lazos.size(); ++i) {
        int fd = fcntl(lista, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return rehusar(std::string("dup: ") + strerror(errno));
        copias.push_back(fd);
    }
    if (!entrar(r.a, !v.escuchas.tls.empty(), &error)) return rehusar(error);
    for (const std::string& aviso : r.avisos) fprintf(stderr, "zodere4-server: warning: %s\n", aviso.c_str());
    poner_registros(r.a, &r.registros, &v.c.log);
    relevar(v.s, v.e, r.modulos, r.a.cgi_procesos);
    poner_tablas(&r, &v.c, &v.a);
    descartar_recarga(&r);
    for (size_t i = 0; i < v.lazos.size(); ++i) {
        Lazo& l = v.lazos[i];
        l.recargando = l.canal >= 0;
        // bajar closes the copy once sent, or at once for a loop not running.
        bajar(l, v.e.epoll, {{0, -1, -1, kRecargada, {}}, std::exchange(copias[i], -1), -1});
    }
    v.recarga_en_curso = true;
    v.recarga_rehusada = false;
    confirmar_recarga(v);  // no loop running: nobody to wait for
}

// SIGUSR1: the logs again at their paths, here (for the processes started
// from now on), in every process and in every loop.
void reabrir(Supervision& v) {
    fflush(stdout);
    std::string error;
    if (!reabrir_registros(v.a, &v.c.log, &error))
        fprintf(stderr, "zodere4-server: %s; the old file stays in use\n", error.c_str());
    avisar_procesos(v.s, SIGUSR1);
    avisar_lazos(v, SIGUSR1);
}

void empezar_a_parar(Supervision& v) {
    avisar_parando();
    v.parando = true;
    v.parada = v.e.ahora;
    avisar_lazos(v, SIGTERM);
}

Lazo* lazo_de(Supervision& v, int fd, size_t* i) {
    for (size_t j = 0; j < v.lazos.size(); ++j)
        if (v.lazos[j].canal == fd) {
            *i = j;
            return &v.lazos[j];
        }
    return nullptr;
}

void cerrar_escuchas(Escuchas& escuchas) {
    for (std::vector<int>* lista : {&escuchas.planas, &escuchas.tls})
        for (int& fd : *lista)
            if (fd >= 0) close(std::exchange(fd, -1));
}

}  // namespace

int supervisar_redes(Contexto& c, Ajustes& a, Escuchas& escuchas, int senal, std::vector<Proceso>* procesos,
                     int (*senal_propia)()) {
    Supervision v(c, a, escuchas, procesos);
    Entorno& e = v.e;
    v.senal_propia = senal_propia;
    e.ahora = Reloj::now();
    e.c = &c;
    e.a = &a;
    v.s.cola_modulo.resize(c.modulos->size());
    // Room for four times the connections' addresses, so probing stays short.
    v.compartida = crear_compartida(std::clamp<size_t>(4 * static_cast<size_t>(a.max_conexiones), 4096, 1 << 16));
    v.tablero = crear_tablero();
    e.epoll = epoll_create1(EPOLL_CLOEXEC);
    bool ok = v.compartida != nullptr && v.tablero != nullptr && e.epoll >= 0 && vigilar(e.epoll, senal, EPOLLIN, EPOLL_CTL_ADD) &&
              vigilar_procesos(v.s, e.epoll);
    for (size_t i = 0; ok && i < v.lazos.size(); ++i) ok = lanzar_lazo(v, i);
    if (!ok) {
        fprintf(stderr, "zodere4-server: cannot start the connection loops: %s\n", strerror(errno));
        empezar_a_parar(v);
        for (Lazo& l : v.lazos)
            if (l.canal >= 0) close(l.canal);
    }
    epoll_event eventos[64];
    Reloj::time_point publicado;
    while (ok) {
        int n = epoll_wait(e.epoll, eventos, 64, kPasoMs);
        if (n < 0 && errno != EINTR) {
            fprintf(stderr, "zodere4-server: epoll_wait: %s\n", strerror(errno));
            empezar_a_parar(v);
            n = 0;
        }
        e.ahora = Reloj::now();
        bool recarga = false, reapertura = false;
        for (int k = 0; k < n; ++k) {
            int fd = descriptor_de(eventos[k].data.u64);
            size_t i = 0;
            if (fd == senal) {
                unsigned char llegadas[64];
                for (ssize_t m; (m = read(senal, llegadas, sizeof llegadas)) > 0;)
                    for (ssize_t j = 0; j < m; ++j) {
                        if (llegadas[j] == SIGHUP) recarga = true;
                        else if (llegadas[j] == SIGUSR1) reapertura = true;
                        else if (!v.parando) empezar_a_parar(v);
                    }
            } else if (Lazo* l = lazo_de(v, fd, &i)) {
                bool sigue = true;
                if (eventos[k].events & EPOLLOUT) vaciar_salida(*l, e.epoll);
                if (eventos[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) sigue = leer_subidas(v, i);
                if (!sigue) lazo_perdido(v, i);
            } else if (Proceso* p = proceso_de(v.s, fd)) {
                leer_proceso(v.s, e, *p);
            }
        }
        if (reapertura) reabrir(v);
        if (recarga && !v.parando) recargar(v);
        retirar(v.s, e);
        cuidar_procesos(v.s, e);
        if (e.ahora - publicado >= kPublicar) {
            publicar_procesos(v.tablero, v.s, *c.modulos);
            publicado = e.ahora;
        }
        if (v.parando) {
            if (e.ahora - v.parada >= kPlazoParada)
                for (Lazo& l : v.lazos)
                    if (l.pid > 0) kill(l.pid, SIGKILL);
        } else {
            for (size_t i = 0; i < v.lazos.size(); ++i) {
                Lazo& l = v.lazos[i];
                if (l.canal < 0 && e.ahora - l.inicio >= kPausaReinicio && !lanzar_lazo(v, i))
                    fprintf(stderr, "zodere4-server: cannot start a connection loop: %s\n", strerror(errno));
            }
        }
        if (v.parando && std::none_of(v.lazos.begin(), v.lazos.end(), [](const Lazo& l) { return l.canal >= 0; }))
            break;
    }
    parar_procesos(procesos);
    terminar_retirados(v.s);
    cerrar_escuchas(escuchas);
    if (e.epoll >= 0) close(e.epoll);
    destruir_compartida(v.compartida);
    destruir_tablero(v.tablero);
    return ok ? 0 : 1;
}

}  // namespace zs
