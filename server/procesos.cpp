// The host's worker processes: CGI workers and the one process of each
// module.  Each serves one request at a time: the request text arrives as a
// memory file over its socket, the answer goes back the same way, rendered
// by the library's writer, so the loop never waits for the library.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "servidor.h"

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

// One request: its answer rendered into a new memory file that goes back.
// A program's local redirect to a large static file is not read into it:
// the file goes back beside the head, to be sent from.
void responder_pedido(const Contexto& c, Modulo* m, const Pedido& p, int pedido) {
    Respuesta r{p.id, 500, 0, 0, 0, 0};
    std::string texto;
    bool leido = leer_todo(pedido, &texto);
    close(pedido);
    int salida = memfd_create("respuesta", MFD_CLOEXEC);
    DesdeArchivo d;
    if (salida >= 0) {
        Contexto propio = c;
        propio.memoria = salida;
        peticion* pet = leido ? analizar(propio, texto) : nullptr;
        if (pet != nullptr) {
            // A worker is sent CGI requests only, never a static file.
            Hecho h = atender(propio, pet, m, [salida](size_t) { return salida; }, &p.con, UTIL_CAMINO_CGI,
                              m == nullptr ? &d : nullptr);
            r.estado = h.estado;
            r.bytes = h.bytes;
            if (d.fd >= 0 && d.roto) {
                util_soltar_archivo(d.fd);
                d.fd = -1;
                int n = 0;
                responder_error(propio, 500, &n);
                r.estado = 500;
                r.bytes = n;
            }
            r.desde = d.desde;
            r.hasta = d.hasta;
        } else {
            int n = 0;
            responder_error(propio, 500, &n, 0, texto.starts_with("HEAD "));
            r.bytes = n;
        }
        liberar_pet(pet);
        off_t largo = lseek(salida, 0, SEEK_CUR);
        r.largo = largo > 0 ? largo : 0;
    }
    // Nothing to do if the loop is gone: the next receive sees the end.
    enviar_con_fd(kCanalHijo, &r, sizeof r, salida, d.fd);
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
    for (;;) {
        Pedido p{};
        int fd = -1;
        ssize_t n = recibir_con_fd(kCanalHijo, &p, sizeof p, &fd);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (n != static_cast<ssize_t>(sizeof p) || fd < 0) {
            if (fd >= 0) close(fd);
            Respuesta r{p.id, 500, 0, 0, 0, 0};
            enviar_con_fd(kCanalHijo, &r, sizeof r, -1);
            continue;
        }
        responder_pedido(c, m, p, fd);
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
        prctl(PR_SET_NAME, p->modulo >= 0 ? "zodere4-modulo" : "zodere4-cgi");
        if (!quedarse_solo_con(par[1]) || (c.con_traza && !desviar_traza())) _exit(1);
        devolver_limite_de_descriptores();
        servir_en_hijo(c, p->modulo);
    }
    close(par[1]);
    p->pid = pid;
    int banderas = fcntl(par[0], F_GETFL);
    if (banderas < 0 || fcntl(par[0], F_SETFL, banderas | O_NONBLOCK) != 0) {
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

}  // namespace zs
