// The host's worker processes: CGI workers and the one process of each
// module.  Each serves one request at a time: the request text arrives as a
// memory file over its socket, the answer goes back the same way, rendered
// by the library's writer, so the loop never waits for the library.
// Below them, their supervision by the loop.
#include "procesos.h"
#include "atender.h"
#include "estado.h"
#include "origen.h"
#include "tls.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "ajustes.h"
#include "registro.h"

namespace zs {
namespace {

// The socket of a child, once it has closed everything else.
constexpr int kCanalHijo = 3;

void nada(int) {}

// SIGUSR1 from the loop: the trace file was rotated; it is opened again
// before the next write.
volatile sig_atomic_t reabrir_traza = 0;
void marcar_reapertura(int) { reabrir_traza = 1; }
const std::string* ruta_traza = nullptr;

// A stop signal sent to the whole group (Ctrl-C) must not end a request in
// hand: the child ends when the loop closes its socket.  A handler, not
// SIG_IGN, so CGI programs start with the default disposition.
void ignorar_paradas() {
    struct sigaction sa {};
    sa.sa_handler = nada;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A reload is the loop's business; a hang-up sent to the group too.
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = marcar_reapertura;
    sigaction(SIGUSR1, &sa, nullptr);
}

// Keeps only standard input, output, error and the child's socket: the
// loop's connections, files and other sockets are not the child's to hold
// (a held socket would delay a client's close or another child's end).
bool quedarse_solo_con(int canal) {
    if (canal != kCanalHijo && dup3(canal, kCanalHijo, O_CLOEXEC) != kCanalHijo) return false;
    if (close_range(kCanalHijo + 1, ~0U, 0) != 0) {
        long maximo = sysconf(_SC_OPEN_MAX);
        for (long fd = kCanalHijo + 1; fd < (maximo > 0 ? maximo : 1024); ++fd) close(static_cast<int>(fd));
    }
    return true;
}

// The library flushes its trace on its own (before it starts a CGI
// program), so a child's trace goes to a memory file first and reaches the
// shared trace file in one write per request: one request's lines stay
// together among several processes.
int traza_real = -1;

bool desviar_traza() {
    traza_real = fcntl(1, F_DUPFD_CLOEXEC, kCanalHijo + 1);
    int memoria = memfd_create("traza", 0);
    if (traza_real < 0 || memoria < 0) return false;
    fflush(stdout);
    bool ok = dup2(memoria, 1) == 1;
    close(memoria);
    return ok;
}

void volcar_traza() {
    if (traza_real < 0) return;  // no trace kept
    fflush(stdout);
    if (reabrir_traza) {
        reabrir_traza = 0;
        int fd = ruta_traza != nullptr && !ruta_traza->empty()
                     ? open(ruta_traza->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640)
                     : -1;
        // Not reopened: the trace goes on into the file it went to.
        if (fd >= 0) {
            dup3(fd, traza_real, O_CLOEXEC);
            close(fd);
        }
    }
    off_t largo = lseek(1, 0, SEEK_CUR);
    if (largo <= 0) return;
    std::string texto(static_cast<size_t>(largo), '\0');
    ssize_t leido = pread(1, texto.data(), texto.size(), 0);
    if (leido > 0) {
        ssize_t n;
        do n = write(traza_real, texto.data(), static_cast<size_t>(leido));
        while (n < 0 && errno == EINTR);
    }
    if (ftruncate(1, 0) != 0 || lseek(1, 0, SEEK_SET) != 0) {
        // The memory file keeps growing; the trace is still written whole.
    }
}

bool leer_todo(int fd, std::string* texto) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 0) return false;
    texto->assign(static_cast<size_t>(st.st_size), '\0');
    size_t hecho = 0;
    while (hecho < texto->size()) {
        ssize_t n = pread(fd, texto->data() + hecho, texto->size() - hecho, static_cast<off_t>(hecho));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        hecho += static_cast<size_t>(n);
    }
    return true;
}

// `texto` at the memory file's end; false when it could not go in whole.
bool escribir_en(int memoria, const std::string& texto) {
    for (size_t hecho = 0; hecho < texto.size();) {
        ssize_t n = write(memoria, texto.data() + hecho, texto.size() - hecho);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        hecho += static_cast<size_t>(n);
    }
    return !texto.empty();
}

// One request: its answer rendered into a new memory file that goes back.
// A program's local redirect to a large static file is not read into it:
// the file goes back beside the head, to be sent from.
// `a_la_red`, when not -1: the socket of the loop that asked, lent by the
// supervisor of several loops; the answer goes there, and the supervisor
// is told only that this process is free.
void responder_pedido(const Contexto& c, Modulo* m, int modulo, const Pedido& p, const std::string& texto, bool leido,
                      int a_la_red) {
    Respuesta r{p.id, 500, 0, 0, 0, 0, Forma::cierra};
    int salida = memfd_create("respuesta", MFD_CLOEXEC);
    DesdeArchivo d;
    if (salida >= 0) {
        Contexto propio = c;
        propio.memoria = salida;
        peticion* pet = leido ? analizar(propio, texto) : nullptr;
        if (pet != nullptr) {
            // A worker is sent CGI requests only, never a static file.  A
            // short answer is composed in memory and written in one call: the
            // writer's own write to the file would first try it as a socket.
            Hecho h = atender(propio, pet, m, [salida](size_t largo) { return Destino{salida, largo <= kCabeEnMemoria}; },
                              &p.con, UTIL_CAMINO_CGI, p.forma, m == nullptr ? &d : nullptr);
            if (!h.texto.empty()) escribir_en(salida, h.texto);
            r.estado = h.estado;
            r.bytes = h.bytes;
            r.forma = h.forma;
            if (d.fd >= 0 && !d.roto) d.roto = !escribir_en(salida, d.cabeza);
            if (d.fd >= 0 && d.roto) {
                util_soltar_archivo(d.fd);
                d.fd = -1;
                int n = 0;
                escribir_en(salida, responder_error(propio, 500, &n));
                r.estado = 500;
                r.forma = Forma::cierra;
                r.bytes = n;
            }
            r.desde = d.desde;
            r.hasta = d.hasta;
        } else {
            int n = 0;
            escribir_en(salida, responder_error(propio, 500, &n, 0, texto.starts_with("HEAD ")));
            r.bytes = n;
        }
        liberar_pet(pet);
        off_t largo = lseek(salida, 0, SEEK_CUR);
        r.largo = largo > 0 ? largo : 0;
    }
    // Nothing to do if the loop is gone: the next receive sees the end.
    if (a_la_red >= 0) {
        Bajada b{p.id, p.fd, modulo, 0, r};
        enviar_con_fd(a_la_red, &b, sizeof b, salida, d.fd);
        close(a_la_red);
        Respuesta libre{p.id, r.estado, 0, kALaRed, 0, 0, r.forma};
        enviar_con_fd(kCanalHijo, &libre, sizeof libre, -1);
    } else {
        enviar_con_fd(kCanalHijo, &r, sizeof r, salida, d.fd);
    }
    if (salida >= 0) close(salida);
    util_soltar_archivo(d.fd);
}

[[noreturn]] void servir_en_hijo(const Contexto& c, int modulo) {
    ruta_traza = &c.traza;
    Modulo* m = modulo >= 0 ? &(*c.modulos)[static_cast<size_t>(modulo)] : nullptr;
    if (m != nullptr) {
        m->buffer = m->ini(c.param, m->papp, &m->largo);
        m->iniciado = true;
        volcar_traza();
    }
    static char mensaje[sizeof(Pedido) + kPedidoEnLinea];
    for (;;) {
        Pedido p{};
        int fd = -1, a_la_red = -1;
        ssize_t n = recibir_con_fd(kCanalHijo, mensaje, sizeof mensaje, &fd, &a_la_red);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t largo = static_cast<size_t>(n);
        if (largo >= sizeof p) memcpy(&p, mensaje, sizeof p);
        // The text comes in the file or in the message, never in both.
        size_t en_linea = largo >= sizeof p ? largo - sizeof p : 0;
        bool entero = largo >= sizeof p && p.en_linea == en_linea && (fd >= 0) == (en_linea == 0);
        if (!entero) {
            if (fd >= 0) close(fd);
            if (a_la_red >= 0) close(a_la_red);
            Respuesta r{p.id, 500, 0, 0, 0, 0, Forma::cierra};
            enviar_con_fd(kCanalHijo, &r, sizeof r, -1);
            continue;
        }
        std::string texto;
        bool leido = true;
        if (fd >= 0) {
            leido = leer_todo(fd, &texto);
            close(fd);
        } else {
            texto.assign(mensaje + sizeof p, en_linea);
        }
        responder_pedido(c, m, modulo, p, texto, leido, a_la_red);
        volcar_traza();
    }
    if (m != nullptr) {
        m->fin(m->buffer, &m->largo);
        volcar_traza();
        fprintf(stderr, "zodere4-server: module %s ended (app_fin)\n", m->nombre.c_str());
    }
    fflush(stdout);
    fflush(stderr);
    // No exit handlers: what the loop's process owns is not the child's to release.
    _exit(0);
}

}  // namespace

void parar_procesos(std::vector<Proceso>* procesos) {
    auto esperar = [](Proceso& p) {
        if (p.pid <= 0) return;
        while (waitpid(p.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        p.pid = -1;
    };
    auto cerrar = [](Proceso& p) {
        if (p.canal >= 0) close(p.canal);
        p.canal = -1;
    };
    // A closed socket is the child's signal to finish and leave.
    for (Proceso& p : *procesos)
        if (p.modulo < 0) cerrar(p);
    for (Proceso& p : *procesos)
        if (p.modulo < 0) esperar(p);
    for (auto it = procesos->rbegin(); it != procesos->rend(); ++it) {
        if (it->modulo < 0) continue;
        cerrar(*it);
        esperar(*it);
    }
}

void adoptar_huerfanos() {
    // Without it (an old kernel) orphans go to init as before.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

void recoger_hijos(std::vector<Proceso>* procesos, std::vector<pid_t>* por_recoger, std::vector<Proceso>* retirados) {
    for (;;) {
        pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid < 0 && errno == EINTR) continue;
        if (pid <= 0) return;
        for (Proceso& p : *procesos)
            if (p.pid == pid) p.pid = -1;
        if (retirados != nullptr)
            for (Proceso& p : *retirados)
                if (p.pid == pid) p.pid = -1;
        std::erase(*por_recoger, pid);
    }
}

bool enviar_con_fd(int canal, const void* datos, size_t largo, int fd, int otro) {
    iovec v{const_cast<void*>(datos), largo};
    msghdr msg{};
    msg.msg_iov = &v;
    msg.msg_iovlen = 1;
    int fds[2] = {fd, otro};
    size_t cuantos = fd < 0 ? 0 : otro < 0 ? 1 : 2;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)];
    if (cuantos > 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(cuantos * sizeof(int));
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(cuantos * sizeof(int));
        memcpy(CMSG_DATA(cm), fds, cuantos * sizeof(int));
    }
    ssize_t n;
    do n = sendmsg(canal, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(largo);
}

ssize_t recibir_con_fd(int canal, void* datos, size_t largo, int* fd, int* otro) {
    *fd = -1;
    if (otro != nullptr) *otro = -1;
    iovec v{datos, largo};
    msghdr msg{};
    msg.msg_iov = &v;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(canal, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) return -1;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS || cm->cmsg_len < CMSG_LEN(sizeof(int)))
            continue;
        // Those the caller asked for are kept; any more are closed.
        size_t cuantos = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < cuantos; ++i) {
            int recibido;
            memcpy(&recibido, CMSG_DATA(cm) + i * sizeof(int), sizeof recibido);
            if (*fd < 0) *fd = recibido;
            else if (otro != nullptr && *otro < 0) *otro = recibido;
            else close(recibido);
        }
    }
    return n;
}

bool sin_espera(int fd) {
    int banderas = fcntl(fd, F_GETFL);
    return banderas >= 0 && fcntl(fd, F_SETFL, banderas | O_NONBLOCK) == 0;
}

bool lanzar(Proceso* p, const Contexto& c) {
    int par[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, par) != 0) return false;
    // Buffered text would be written twice, once by each process.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(par[0]);
        close(par[1]);
        errno = e;
        return false;
    }
    if (pid == 0) {
        ignorar_paradas();
        // Workers and modules never speak TLS: their copy of the context goes.
        soltar_tls();
        prctl(PR_SET_NAME, p->modulo >= 0 ? "zodere4-modulo" : "zodere4-cgi");
        if (!quedarse_solo_con(par[1]) || (c.con_traza && !desviar_traza())) _exit(1);
        devolver_limite_de_descriptores();
        servir_en_hijo(c, p->modulo);
    }
    close(par[1]);
    p->pid = pid;
    if (!sin_espera(par[0])) {
        // The child sees the end of input and leaves.
        close(par[0]);
        return false;
    }
    p->canal = par[0];
    p->cliente = -1;
    p->id = 0;
    p->inicio = std::chrono::steady_clock::now();
    return true;
}

namespace {

// A process that dies this soon after its start is started again only after
// this pause, so one that cannot start does not spin the loop.
constexpr auto kPausaReinicio = std::chrono::seconds(1);
constexpr auto kEsperaHijos = std::chrono::milliseconds(100);

bool vigilar_canal(int epoll, int canal) { return vigilar(epoll, canal, EPOLLIN, EPOLL_CTL_ADD); }

// The port a connection came in on; 0 when unknown.
int puerto_local(int fd) {
    sockaddr_storage dir{};
    socklen_t largo = sizeof dir;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&dir), &largo) != 0) return 0;
    if (dir.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&dir)->sin_port);
    if (dir.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&dir)->sin6_port);
    return 0;
}

// Who the client is and where the answer goes, which only the connection
// itself can tell.
void describir_pedido(Conexion& k, Pedido* pedido) {
    if (!k.direcciones) {
        conexion con{};
        util_conexion_socket(k.fd, &con);
        if (k.transporte->seguro()) {
            con.https = 1;
            con.puerto_servidor = puerto_local(k.fd);
        }
        k.direcciones = con;
    }
    *pedido = Pedido{k.id, *k.direcciones, k.s.forma, k.fd};
    cliente_de_proxy(k, &pedido->con);
}

// The request of `k` as it travels: its text in a new memory file (*fd),
// and who the client is, which only the connection itself can tell.
bool preparar_pedido(Conexion& k, Pedido* pedido, int* fd) {
    *fd = memfd_create("peticion", MFD_CLOEXEC);
    if (*fd < 0) return false;
    if (!escribir_en(*fd, k.s.texto)) {
        close(*fd);
        *fd = -1;
        return false;
    }
    describir_pedido(k, pedido);
    return true;
}

// Hands the request to a free process; false when it could not go (the
// process is gone), and the request stays with the loop.
bool entregar(Proceso& p, Conexion& k) {
    Pedido pedido;
    bool ok;
    if (!k.s.texto.empty() && k.s.texto.size() <= kPedidoEnLinea) {
        describir_pedido(k, &pedido);
        pedido.en_linea = static_cast<uint32_t>(k.s.texto.size());
        std::string mensaje(reinterpret_cast<const char*>(&pedido), sizeof pedido);
        mensaje += k.s.texto;
        ok = enviar_con_fd(p.canal, mensaje.data(), mensaje.size(), -1);
    } else {
        int fd;
        if (!preparar_pedido(k, &pedido, &fd)) return false;
        ok = enviar_con_fd(p.canal, &pedido, sizeof pedido, fd);
        close(fd);
    }
    if (!ok) return false;
    std::string().swap(k.s.texto);
    p.cliente = k.fd;
    p.id = k.id;
    p.red = -1;
    return true;
}

std::deque<Turno>& cola_de(Supervisor& s, int modulo) {
    return modulo < 0 ? s.cola_cgi : s.cola_modulo[static_cast<size_t>(modulo)];
}

// A free, running process takes the oldest request of its queue.
void dar_trabajo(Supervisor& s, Entorno& e, Proceso& p) {
    if (p.retirado) return;
    std::deque<Turno>& cola = cola_de(s, p.modulo);
    while (p.canal >= 0 && p.cliente < 0 && !cola.empty()) {
        Turno t = cola.front();
        if (!s.origen->espera(e, t)) {
            cola.pop_front();
            continue;
        }
        // Most likely the process just died: its end is read in this pass,
        // and the request goes to the process started in its place.
        if (!s.origen->entregar(e, p, t)) return;
        cola.pop_front();
    }
}

Proceso* libre(Supervisor& s, int modulo) {
    for (Proceso& p : *s.procesos)
        if (p.modulo == modulo && p.canal >= 0 && p.cliente < 0) return &p;
    return nullptr;
}

// The head of an answer whose body follows from a file: the answer file
// is small, read into memory.
bool leer_cabeza(int fd, size_t largo, std::string* cabeza) {
    cabeza->assign(largo, '\0');
    size_t hecho = 0;
    while (hecho < largo) {
        ssize_t n = pread(fd, cabeza->data() + hecho, largo - hecho, static_cast<off_t>(hecho));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        hecho += static_cast<size_t>(n);
    }
    return true;
}

// What the status page counts of an answer from a process.
void contar_de_proceso(const Entorno& e, int modulo, const Conexion& k, const Respuesta& r) {
    auto bytes = static_cast<long>(r.bytes);
    if (modulo >= 0) {
        if (static_cast<size_t>(modulo) < e.c->modulos->size())
            ++g_estado.modulos[(*e.c->modulos)[static_cast<size_t>(modulo)].nombre].llamadas;
        contar_peticion(Via::modulo, r.estado, bytes, e.ahora - k.s.inicio);
        return;
    }
    ++g_estado.cgi_ejecuciones;
    if (r.estado == 504) ++g_estado.cgi_vencidas;
    if (r.estado == 502) ++g_estado.cgi_502;
    contar_peticion(Via::cgi, r.estado, bytes, e.ahora - k.s.inicio);
}

// The answer of a process for the request of `k` (null: gone); `cuerpo`,
// when not -1, is a file whose bytes r.desde..r.hasta follow the answer file.
void recibir_respuesta(Entorno& e, int modulo, Conexion* k, const Respuesta& r, int fd, int cuerpo) {
    if (k == nullptr || r.id != k->id) {
        if (fd >= 0) close(fd);
        if (cuerpo >= 0) close(cuerpo);
        return;
    }
    registrar_acceso(e.c->log, k->cliente, k->s.enc.linea, r.estado, static_cast<long>(r.bytes));
    contar_de_proceso(e, modulo, *k, r);
    size_t largo = r.largo > 0 ? static_cast<size_t>(r.largo) : 0;
    std::string cabeza;
    if (cuerpo >= 0) {
        bool bien = fd >= 0 && r.desde >= 0 && r.desde <= r.hasta && leer_cabeza(fd, largo, &cabeza);
        if (fd >= 0) close(fd);
        fd = -1;
        if (!bien) {
            close(cuerpo);
            terminar(*k);
            return;
        }
    } else if (fd < 0) {
        terminar(*k);
        return;
    }
    k->s.agotada = false;  // unwatched since: what the client sent meanwhile is unknown
    // The process may have had to close it after all; never more than asked.
    if (r.forma != k->s.forma) k->s.forma = Forma::cierra;
    if (cuerpo >= 0) empezar_a_escribir(e, *k, std::move(cabeza), cuerpo, r.hasta, largo, r.desde);
    else empezar_a_escribir(e, *k, {}, fd, static_cast<off_t>(largo), largo);
    // A CGI program may have outlasted a deadline: this answer's clock starts
    // when it is ready, not when the pass began.
    k->actividad = Reloj::now();
}

// The process ended (killed, crashed): its one client gets 502, and the
// process is started again at the next pass that may.
void proceso_perdido(Supervisor& s, Entorno& e, Proceso& p) {
    epoll_ctl(e.epoll, EPOLL_CTL_DEL, p.canal, nullptr);
    close(p.canal);
    p.canal = -1;
    if (p.pid > 0) s.por_recoger.push_back(p.pid);
    p.pid = -1;
    if (p.cliente >= 0) {
        Turno t{p.cliente, p.id, p.red, p.vida};
        p.cliente = -1;
        s.origen->rechazar(e, p.modulo, t, 502);
    }
    if (!p.retirado) ++(p.modulo < 0 ? g_estado.reemplazos_cgi : g_estado.reemplazos_modulo);
    if (p.retirado) {
        fprintf(stderr, "zodere4-server: a process of the replaced settings ended unexpectedly\n");
        return;
    }
    fprintf(stderr, "zodere4-server: %s process ended unexpectedly; starting another\n",
            p.modulo < 0 ? "a CGI worker" : ("the module " + (*e.c->modulos)[static_cast<size_t>(p.modulo)].nombre +
                                              "'s").c_str());
}

bool modulo_retirado_vivo(const Supervisor& s, int mas_nuevo_que) {
    for (const Proceso& q : s.retirados)
        if (q.modulo > mas_nuevo_que && q.pid > 0) return true;
    return false;
}

// The loop's own connections, found by descriptor and id.
struct Locales final : Solicitudes {
    bool espera(Entorno& e, const Turno& t) override { return buscar(e, t, Estado::en_espera) != nullptr; }

    bool entregar(Entorno& e, Proceso& p, const Turno& t) override {
        Conexion* k = buscar(e, t, Estado::en_espera);
        if (k == nullptr || !zs::entregar(p, *k)) return false;
        k->s.en_cola = false;
        marcar(e, *k);
        soltar_pedido(e, *k);
        return true;
    }

    void responder(Entorno& e, int modulo, const Turno& t, const Respuesta& r, int fd, int cuerpo) override {
        recibir_respuesta(e, modulo, buscar(e, t, Estado::en_espera), r, fd, cuerpo);
    }

    void rechazar(Entorno& e, int modulo, const Turno& t, int estado) override {
        Conexion* k = buscar(e, t, Estado::en_espera);
        if (k == nullptr) return;
        if (estado == 502 && modulo < 0) ++g_estado.cgi_502;
        responder_con_error(e, *k, estado, estado == 503 ? kReintentoOcupado : 0);
    }
};

// A loop among several: the request goes up to the supervisor, and the
// connection waits, watched for its client leaving, as in a queue.
void subir(Supervisor& s, Entorno& e, Conexion& k, int modulo) {
    Subida subida{k.id, k.fd, modulo, {}};
    int fd;
    if (!preparar_pedido(k, &subida.pedido, &fd)) {
        responder_con_error(e, k, 503, kReintentoOcupado);
        return;
    }
    bool ok = enviar_con_fd(s.maestro, &subida, sizeof subida, fd);
    close(fd);
    // Its socket full: the supervisor is far behind, and says so.
    if (!ok) {
        responder_con_error(e, k, 503, kReintentoOcupado);
        return;
    }
    std::string().swap(k.s.texto);
    soltar_pedido(e, k);
    k.s.en_cola = true;
    marcar(e, k);
}

}  // namespace

Solicitudes& solicitudes_locales() {
    static Locales locales;
    return locales;
}

bool leer_supervisor(Entorno& e, int canal, int* ajustes) {
    for (;;) {
        Bajada b{};
        int fd = -1, cuerpo = -1;
        ssize_t n = recibir_con_fd(canal, &b, sizeof b, &fd, &cuerpo);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n != static_cast<ssize_t>(sizeof b)) {
            if (fd >= 0) close(fd);
            if (cuerpo >= 0) close(cuerpo);
            return false;
        }
        if (b.rechazo == kRecargada) {
            if (cuerpo >= 0) close(cuerpo);
            if (*ajustes >= 0) close(*ajustes);
            *ajustes = fd;
            continue;
        }
        Turno t{b.fd, b.id};
        // Answered: its client's leaving is no longer watched.
        if (Conexion* k = buscar(e, t, Estado::en_espera)) {
            k->s.en_cola = false;
            marcar(e, *k);
        }
        // Dropped from the queue after its client ended its side.
        if (b.rechazo == kRetirada) {
            if (Conexion* k = buscar(e, t, Estado::en_espera)) terminar(*k);
            continue;
        }
        if (b.rechazo != 0) {
            solicitudes_locales().rechazar(e, b.modulo, t, b.rechazo);
            continue;
        }
        solicitudes_locales().responder(e, b.modulo, t, b.r, fd, cuerpo);
    }
}

void retirar_de_la_cola(Supervisor& s, const Conexion& k) {
    if (s.maestro < 0 || !k.s.en_cola) return;
    Subida u{k.id, k.fd, kRetirada, {}};
    // Not sent (the supervisor far behind): the program runs, its answer is dropped.
    enviar_con_fd(s.maestro, &u, sizeof u, -1);
}

void avisar_recarga(Supervisor& s) {
    Subida u{0, -1, kRecargada, {}};
    enviar_con_fd(s.maestro, &u, sizeof u, -1);
}

bool vigilar_procesos(Supervisor& s, int epoll) {
    for (Proceso& p : *s.procesos)
        if (!vigilar_canal(epoll, p.canal)) return false;
    return true;
}

Proceso* proceso_de(Supervisor& s, int fd) {
    for (std::vector<Proceso>* lista : {s.procesos, &s.retirados})
        for (Proceso& p : *lista)
            if (p.canal == fd) return &p;
    return nullptr;
}

void encolar(Supervisor& s, Entorno& e, Conexion& k, int modulo) {
    if (s.maestro >= 0) {
        subir(s, e, k, modulo);
        return;
    }
    std::deque<Turno>& cola = cola_de(s, modulo);
    Proceso* p = libre(s, modulo);
    // The bound is on requests that wait: a free process always takes one.
    if (p == nullptr && cola.size() >= e.a->cgi_cola) {
        responder_con_error(e, k, 503, kReintentoOcupado);
        return;
    }
    cola.push_back({k.fd, k.id});
    k.s.en_cola = true;
    marcar(e, k);
    if (p != nullptr) dar_trabajo(s, e, *p);
}

void encolar_turno(Supervisor& s, Entorno& e, const Turno& t, int modulo) {
    std::deque<Turno>& cola = cola_de(s, modulo);
    Proceso* p = libre(s, modulo);
    if (p == nullptr && cola.size() >= e.a->cgi_cola) {
        s.origen->rechazar(e, modulo, t, 503);
        return;
    }
    cola.push_back(t);
    if (p != nullptr) dar_trabajo(s, e, *p);
}

// A process sends one answer per request it is given, so one is read per
// wake-up: reading on to EAGAIN cost a call per answer.  Anything more (its
// end) keeps the channel ready for the next pass.
void leer_proceso(Supervisor& s, Entorno& e, Proceso& p) {
    Respuesta r{};
    int fd = -1, cuerpo = -1;
    ssize_t n;
    do n = recibir_con_fd(p.canal, &r, sizeof r, &fd, &cuerpo);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n != static_cast<ssize_t>(sizeof r)) {
        if (fd >= 0) close(fd);
        if (cuerpo >= 0) close(cuerpo);
        proceso_perdido(s, e, p);
        return;
    }
    Turno t{p.cliente, p.id, p.red, p.vida};
    p.cliente = -1;
    if (t.fd >= 0) {
        s.origen->responder(e, p.modulo, t, r, fd, cuerpo);
    } else {
        if (fd >= 0) close(fd);
        if (cuerpo >= 0) close(cuerpo);
    }
    dar_trabajo(s, e, p);
}

// Each module's processes end after the newer one has ended (its app_fin
// done; cuidar_procesos sees the end).
void retirar(Supervisor& s, Entorno& e) {
    for (Proceso& p : s.retirados) {
        if (p.canal >= 0 && p.cliente < 0 && (p.modulo < 0 || !modulo_retirado_vivo(s, p.modulo))) {
            epoll_ctl(e.epoll, EPOLL_CTL_DEL, p.canal, nullptr);
            close(p.canal);
            p.canal = -1;
        }
    }
    std::erase_if(s.retirados, [](const Proceso& p) { return p.canal < 0 && p.pid <= 0; });
}

void terminar_retirados(Supervisor& s) {
    std::sort(s.retirados.begin(), s.retirados.end(),
              [](const Proceso& x, const Proceso& y) { return x.modulo > y.modulo; });
    for (Proceso& p : s.retirados) {
        if (p.canal >= 0) close(p.canal);
        if (p.pid > 0)
            while (waitpid(p.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
    s.retirados.clear();
}

// The orphans of CGI programs the server adopted are waited for too.  A
// module's new process starts only once the processes of every replaced
// module ended.
void cuidar_procesos(Supervisor& s, Entorno& e) {
    // Waited for at once when one of ours is known to have ended, else a few
    // times a second (the adopted orphans): a wait every pass cost a system
    // call every pass.
    auto terminado = [](const Proceso& p) { return p.pid > 0 && p.canal < 0; };
    if (!s.por_recoger.empty() || !s.retirados.empty() || std::any_of(s.procesos->begin(), s.procesos->end(), terminado) ||
        e.ahora - s.recogidos >= kEsperaHijos) {
        s.recogidos = e.ahora;
        recoger_hijos(s.procesos, &s.por_recoger, &s.retirados);
    }
    bool modulos_viejos = modulo_retirado_vivo(s, -1);
    for (Proceso& p : *s.procesos) {
        if (p.canal >= 0 || e.ahora - p.inicio < kPausaReinicio) continue;
        if (p.modulo >= 0 && modulos_viejos) continue;
        if (!lanzar(&p, *e.c)) {
            if (p.pid > 0) s.por_recoger.push_back(p.pid);
            p.pid = -1;
            p.inicio = e.ahora;  // tried again after the pause
            continue;
        }
        if (!vigilar_canal(e.epoll, p.canal)) {
            close(p.canal);
            p.canal = -1;
            continue;
        }
        dar_trabajo(s, e, p);
    }
}

void avisar_procesos(const Supervisor& s, int senal) {
    for (const std::vector<Proceso>* lista : {static_cast<const std::vector<Proceso>*>(s.procesos), &s.retirados})
        for (const Proceso& p : *lista)
            if (p.pid > 0) kill(p.pid, senal);
}

void relevar(Supervisor& s, Entorno& e, const std::vector<Modulo>& nuevos, int trabajadores) {
    for (Proceso& p : *s.procesos) {
        if (p.canal < 0 && p.pid <= 0) continue;
        p.retirado = true;
        s.retirados.push_back(p);
    }
    std::vector<std::deque<Turno>> colas(nuevos.size());
    for (size_t i = 0; i < s.cola_modulo.size(); ++i) {
        const std::string& nombre = (*e.c->modulos)[i].nombre;
        auto igual = std::find_if(nuevos.begin(), nuevos.end(), [&](const Modulo& m) { return m.nombre == nombre; });
        if (igual != nuevos.end()) {
            colas[static_cast<size_t>(igual - nuevos.begin())] = std::move(s.cola_modulo[i]);
            continue;
        }
        for (const Turno& t : s.cola_modulo[i])
            if (s.origen->espera(e, t)) s.origen->rechazar(e, static_cast<int>(i), t, 503);
    }
    s.cola_modulo = std::move(colas);
    size_t n = static_cast<size_t>(trabajadores);
    s.procesos->assign(n + nuevos.size(), Proceso{});
    for (size_t i = 0; i < s.procesos->size(); ++i) {
        (*s.procesos)[i].modulo = i < n ? -1 : static_cast<int>(i - n);
        (*s.procesos)[i].inicio = e.ahora - kPausaReinicio;  // started by cuidar_procesos in this pass
    }
}

}  // namespace zs
