// The supervision by the loop of the host's worker processes (obrero.h):
// they are started, replaced, retired and reaped here, and the requests
// wait here in their queues for a free one.
#include "procesos.h"
#include "canal.h"
#include "contadores.h"
#include "obrero.h"
#include "origen.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace zs {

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
    if (pid == 0) obrar(c, p->modulo, par[1]);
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

// Who the client is and where the answer goes, which only the connection
// itself can tell.
void describir_pedido(Conexion& k, Pedido* pedido) {
    *pedido = Pedido{k.id, direcciones_de(k), k.s.forma, k.fd};
    pedido->hsts = k.hsts;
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
        ok = enviar_con_texto(p.canal, &pedido, sizeof pedido, k.s.texto, -1);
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

std::deque<Turno>& cola_de(Cuadrilla& s, int modulo) {
    return modulo < 0 ? s.cola_cgi : s.cola_modulo[static_cast<size_t>(modulo)];
}

// A free, running process takes the oldest request of its queue.
void dar_trabajo(Cuadrilla& s, Entorno& e, Proceso& p) {
    if (p.retirado) return;
    std::deque<Turno>& cola = cola_de(s, p.modulo);
    while (p.canal >= 0 && p.cliente < 0 && !cola.empty()) {
        Turno t = cola.front();
        if (!s.procedencia->espera(e, t)) {
            cola.pop_front();
            continue;
        }
        // Most likely the process just died: its end is read in this pass,
        // and the request goes to the process started in its place.
        if (!s.procedencia->entregar(e, p, t)) return;
        cola.pop_front();
    }
}

Proceso* libre(Cuadrilla& s, int modulo) {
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

// The text of an answer that came in its message, after the `cabeza`
// bytes of its record `r`; the one descriptor that came along is then the
// file its body follows from.  False when the message is not whole.
bool separar_texto(const char* mensaje, size_t n, size_t cabeza, const Contestacion& r, int* fd, int* cuerpo,
                   std::string* texto) {
    if (n < cabeza || n - cabeza != r.en_linea) return false;
    if (r.en_linea == 0) return true;
    if (*cuerpo >= 0) return false;
    std::swap(*fd, *cuerpo);
    texto->assign(mensaje + cabeza, r.en_linea);
    return true;
}

// What the access log and the status page keep of an answer from a
// process: the answer's own note, and the module's or the programs' figures.
void contar_de_proceso(Entorno& e, int modulo, const Conexion& k, const Contestacion& r) {
    anotar(e, k, modulo >= 0 ? Via::modulo : Via::cgi, r.estado, static_cast<long>(r.bytes));
    if (modulo >= 0) {
        if (static_cast<size_t>(modulo) < e.c->modulos->size())
            ++g_contadores.modulos[(*e.c->modulos)[static_cast<size_t>(modulo)].nombre].llamadas;
        return;
    }
    ++g_contadores.cgi_ejecuciones;
    if (r.estado == 504) ++g_contadores.cgi_vencidas;
    if (r.estado == 502) ++g_contadores.cgi_502;
}

// The answer of a process for the request of `k` (null: gone): its file
// `fd`, or its text `texto` when it came in the message; `cuerpo`, when not
// -1, is a file whose bytes r.desde..r.hasta follow the answer.
void recibir_respuesta(Entorno& e, int modulo, Conexion* k, const Contestacion& r, int fd, int cuerpo,
                       std::string texto) {
    if (k == nullptr || r.id != k->id) {
        if (fd >= 0) close(fd);
        if (cuerpo >= 0) close(cuerpo);
        return;
    }
    contar_de_proceso(e, modulo, *k, r);
    const bool en_linea = r.en_linea > 0;
    size_t largo = en_linea ? texto.size() : r.largo > 0 ? static_cast<size_t>(r.largo) : 0;
    std::string cabeza;
    if (cuerpo >= 0) {
        bool bien = (fd >= 0 || en_linea) && r.desde >= 0 && r.desde <= r.hasta;
        if (bien && en_linea) cabeza = std::move(texto);
        else if (bien) bien = leer_cabeza(fd, largo, &cabeza);
        if (fd >= 0) close(fd);
        fd = -1;
        if (!bien) {
            close(cuerpo);
            terminar(*k);
            return;
        }
    } else if (fd < 0 && !en_linea) {
        terminar(*k);
        return;
    }
    k->s.agotada = false;  // unwatched since: what the client sent meanwhile is unknown
    // The process may have had to close it after all; never more than asked.
    if (r.forma != k->s.forma) k->s.forma = Forma::cierra;
    if (cuerpo >= 0) empezar_a_escribir(e, *k, std::move(cabeza), cuerpo, r.hasta, largo, r.desde);
    else if (en_linea) empezar_a_escribir(e, *k, std::move(texto), -1, 0, largo);
    else empezar_a_escribir(e, *k, {}, fd, static_cast<off_t>(largo), largo);
    // A CGI program may have outlasted a deadline: this answer's clock starts
    // when it is ready, not when the pass began.
    k->actividad = Reloj::now();
}

// The process ended (killed, crashed): its one client gets 502, and the
// process is started again at the next pass that may.
void proceso_perdido(Cuadrilla& s, Entorno& e, Proceso& p) {
    epoll_ctl(e.epoll, EPOLL_CTL_DEL, p.canal, nullptr);
    close(p.canal);
    p.canal = -1;
    if (p.pid > 0) s.por_recoger.push_back(p.pid);
    p.pid = -1;
    if (p.cliente >= 0) {
        Turno t{p.cliente, p.id, p.red, p.vida};
        p.cliente = -1;
        s.procedencia->rechazar(e, p.modulo, t, 502);
    }
    if (!p.retirado) ++(p.modulo < 0 ? g_contadores.reemplazos_cgi : g_contadores.reemplazos_modulo);
    if (p.retirado) {
        fprintf(stderr, "zodere4-server: a process of the replaced settings ended unexpectedly\n");
        return;
    }
    fprintf(stderr, "zodere4-server: %s process ended unexpectedly; starting another\n",
            p.modulo < 0 ? "a CGI worker" : ("the module " + (*e.c->modulos)[static_cast<size_t>(p.modulo)].nombre +
                                              "'s").c_str());
}

bool modulo_retirado_vivo(const Cuadrilla& s, int mas_nuevo_que) {
    for (const Proceso& q : s.retirados)
        if (q.modulo > mas_nuevo_que && q.pid > 0) return true;
    return false;
}

// The loop's own connections, found by descriptor and id.
struct Locales final : Procedencia {
    bool espera(Entorno& e, const Turno& t) override { return buscar(e, t, Etapa::en_espera) != nullptr; }

    bool entregar(Entorno& e, Proceso& p, const Turno& t) override {
        Conexion* k = buscar(e, t, Etapa::en_espera);
        if (k == nullptr || !zs::entregar(p, *k)) return false;
        k->s.en_cola = false;
        marcar(e, *k);
        soltar_pedido(e, *k);
        return true;
    }

    void responder(Entorno& e, int modulo, const Turno& t, const Contestacion& r, int fd, int cuerpo,
                   std::string texto) override {
        recibir_respuesta(e, modulo, buscar(e, t, Etapa::en_espera), r, fd, cuerpo, std::move(texto));
    }

    void rechazar(Entorno& e, int modulo, const Turno& t, int estado) override {
        Conexion* k = buscar(e, t, Etapa::en_espera);
        if (k == nullptr) return;
        if (estado == 502 && modulo < 0) ++g_contadores.cgi_502;
        responder_con_error(e, *k, estado, estado == 503 ? kReintentoOcupado : 0);
    }
};

// A loop among several: the request goes up to the supervisor, and the
// connection waits, watched for its client leaving, as in a queue.
void subir(Cuadrilla& s, Entorno& e, Conexion& k, int modulo) {
    Subida subida{k.id, k.fd, modulo, {}};
    bool ok;
    // A short request goes inside the message, as to a process of its own
    // loop: no memory file to make, fill and close on either side.
    if (!k.s.texto.empty() && k.s.texto.size() <= kPedidoEnLinea) {
        describir_pedido(k, &subida.pedido);
        subida.pedido.en_linea = static_cast<uint32_t>(k.s.texto.size());
        ok = enviar_con_texto(s.maestro, &subida, sizeof subida, k.s.texto, -1);
    } else {
        int fd;
        if (!preparar_pedido(k, &subida.pedido, &fd)) {
            responder_con_error(e, k, 503, kReintentoOcupado);
            return;
        }
        ok = enviar_con_fd(s.maestro, &subida, sizeof subida, fd);
        close(fd);
    }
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

Procedencia& procedencia_local() {
    static Locales locales;
    return locales;
}

bool leer_supervisor(Entorno& e, int canal, int* ajustes) {
    // A short answer comes inside the message, after its Bajada.
    static char mensaje[sizeof(Bajada) + kRespuestaEnLinea];
    for (;;) {
        Bajada b{};
        int fd = -1, cuerpo = -1;
        ssize_t n = recibir_con_fd(canal, mensaje, sizeof mensaje, &fd, &cuerpo);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n >= static_cast<ssize_t>(sizeof b)) memcpy(&b, mensaje, sizeof b);
        std::string texto;
        if (n <= 0 || !separar_texto(mensaje, static_cast<size_t>(n), sizeof b, b.r, &fd, &cuerpo, &texto)) {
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
        if (Conexion* k = buscar(e, t, Etapa::en_espera)) {
            k->s.en_cola = false;
            marcar(e, *k);
        }
        // Dropped from the queue after its client ended its side.
        if (b.rechazo == kRetirada) {
            if (Conexion* k = buscar(e, t, Etapa::en_espera)) terminar(*k);
            continue;
        }
        if (b.rechazo != 0) {
            procedencia_local().rechazar(e, b.modulo, t, b.rechazo);
            continue;
        }
        procedencia_local().responder(e, b.modulo, t, b.r, fd, cuerpo, std::move(texto));
    }
}

void retirar_de_la_cola(Cuadrilla& s, const Conexion& k) {
    if (s.maestro < 0 || !k.s.en_cola) return;
    Subida u{k.id, k.fd, kRetirada, {}};
    // Not sent (the supervisor far behind): the program runs, its answer is dropped.
    enviar_con_fd(s.maestro, &u, sizeof u, -1);
}

void avisar_recarga(Cuadrilla& s, bool tomada) {
    Subida u{tomada ? 0u : 1u, -1, kRecargada, {}};
    enviar_con_fd(s.maestro, &u, sizeof u, -1);
}

bool vigilar_procesos(Cuadrilla& s, int epoll) {
    for (Proceso& p : *s.procesos)
        if (!vigilar_canal(epoll, p.canal)) return false;
    return true;
}

Proceso* proceso_de(Cuadrilla& s, int fd) {
    for (std::vector<Proceso>* lista : {s.procesos, &s.retirados})
        for (Proceso& p : *lista)
            if (p.canal == fd) return &p;
    return nullptr;
}

void encolar(Cuadrilla& s, Entorno& e, Conexion& k, int modulo) {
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

void encolar_turno(Cuadrilla& s, Entorno& e, const Turno& t, int modulo) {
    std::deque<Turno>& cola = cola_de(s, modulo);
    Proceso* p = libre(s, modulo);
    if (p == nullptr && cola.size() >= e.a->cgi_cola) {
        s.procedencia->rechazar(e, modulo, t, 503);
        return;
    }
    cola.push_back(t);
    if (p != nullptr) dar_trabajo(s, e, *p);
}

// A process sends one answer per request it is given, so one is read per
// wake-up: reading on to EAGAIN cost a call per answer.  Anything more (its
// end) keeps the channel ready for the next pass.
void leer_proceso(Cuadrilla& s, Entorno& e, Proceso& p) {
    // A short answer comes inside the message, after its Contestacion.
    static char mensaje[sizeof(Contestacion) + kRespuestaEnLinea];
    Contestacion r{};
    int fd = -1, cuerpo = -1;
    ssize_t n;
    do n = recibir_con_fd(p.canal, mensaje, sizeof mensaje, &fd, &cuerpo);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n >= static_cast<ssize_t>(sizeof r)) memcpy(&r, mensaje, sizeof r);
    std::string texto;
    if (n <= 0 || !separar_texto(mensaje, static_cast<size_t>(n), sizeof r, r, &fd, &cuerpo, &texto)) {
        if (fd >= 0) close(fd);
        if (cuerpo >= 0) close(cuerpo);
        proceso_perdido(s, e, p);
        return;
    }
    Turno t{p.cliente, p.id, p.red, p.vida};
    p.cliente = -1;
    if (t.fd >= 0) {
        s.procedencia->responder(e, p.modulo, t, r, fd, cuerpo, std::move(texto));
    } else {
        if (fd >= 0) close(fd);
        if (cuerpo >= 0) close(cuerpo);
    }
    dar_trabajo(s, e, p);
}

// Each module's processes end after the newer one has ended (its app_fin
// done; cuidar_procesos sees the end).
void retirar(Cuadrilla& s, Entorno& e) {
    for (Proceso& p : s.retirados) {
        if (p.canal >= 0 && p.cliente < 0 && (p.modulo < 0 || !modulo_retirado_vivo(s, p.modulo))) {
            epoll_ctl(e.epoll, EPOLL_CTL_DEL, p.canal, nullptr);
            close(p.canal);
            p.canal = -1;
        }
    }
    std::erase_if(s.retirados, [](const Proceso& p) { return p.canal < 0 && p.pid <= 0; });
}

void terminar_retirados(Cuadrilla& s) {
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
void cuidar_procesos(Cuadrilla& s, Entorno& e) {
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

void avisar_procesos(const Cuadrilla& s, int senal) {
    for (const std::vector<Proceso>* lista : {static_cast<const std::vector<Proceso>*>(s.procesos), &s.retirados})
        for (const Proceso& p : *lista)
            if (p.pid > 0) kill(p.pid, senal);
}

void relevar(Cuadrilla& s, Entorno& e, const std::vector<Modulo>& nuevos, int trabajadores) {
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
            if (s.procedencia->espera(e, t)) s.procedencia->rechazar(e, static_cast<int>(i), t, 503);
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
