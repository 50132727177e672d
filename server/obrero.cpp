// The worker's side: what a CGI worker or the one process of a module does
// once forked.  Each serves one request at a time: the request text arrives
// as a memory file over its socket, the answer goes back the same way,
// rendered by the library's writer, so the loop never waits for the library.
#include "obrero.h"
#include "ajustes.h"
#include "atender.h"
#include "canal.h"
#include "conexion.h"
#include "semantica.h"
#include "tls.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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

// One request: its answer rendered and sent back, inside the message when
// short, else in a new memory file.  A program's local redirect to a large
// static file is not read into it: the file goes back beside the head, to
// be sent from.
// `a_la_red`, when not -1: the socket of the loop that asked, lent by the
// supervisor of several loops; the answer goes there, and the supervisor
// is told only that this process is free.
void responder_pedido(const Contexto& c, Modulo* m, int modulo, const Pedido& p, const std::string& texto, bool leido,
                      int a_la_red) {
    Contestacion r{p.id, 500, 0, 0, 0, 0, Forma::cierra};
    int salida = -1;  // the answer file, made only for an answer that needs one
    auto archivo = [&salida] {
        if (salida < 0) salida = memfd_create("respuesta", MFD_CLOEXEC);
        return salida;
    };
    std::string respuesta;  // the answer's text, while it is not in the file
    DesdeArchivo d;
    Contexto propio = c;
    // What the writer's trace names: where the answer goes.
    propio.memoria = kCanalHijo;
    peticion* pet = leido ? analizar(propio, texto) : nullptr;
    if (pet != nullptr) {
        // A worker is sent CGI requests only, never a static file.  A
        // short answer is composed in memory: the writer's own write to
        // the file would first try it as a socket.
        Hecho h = atender(propio, pet, m,
                          [&archivo](size_t largo) {
                              return largo <= kCabeEnMemoria ? Destino{kCanalHijo, true} : Destino{archivo(), false};
                          },
                          &p.con, UTIL_CAMINO_CGI, p.forma, m == nullptr ? &d : nullptr, p.hsts);
        respuesta = std::move(h.texto);
        r.estado = h.estado;
        r.bytes = h.bytes;
        r.forma = h.forma;
        if (d.fd >= 0) {
            d.roto = d.roto || d.cabeza.empty();
            if (!d.roto) respuesta += d.cabeza;
        }
        if (d.fd >= 0 && d.roto) {
            util_soltar_archivo(d.fd);
            d.fd = -1;
            int n = 0;
            respuesta += responder_error(propio, 500, &n, 0, false, Forma::cierra, p.hsts);
            r.estado = 500;
            r.forma = Forma::cierra;
            r.bytes = n;
        }
        r.desde = d.desde;
        r.hasta = d.hasta;
    } else {
        int n = 0;
        respuesta = responder_error(propio, 500, &n, 0, linea_de_head(texto), Forma::cierra, p.hsts);
        r.bytes = n;
    }
    liberar_pet(pet);
    // Too long for the message, or after what the writer put in the file.
    if (!respuesta.empty() && (salida >= 0 || respuesta.size() > kRespuestaEnLinea)) {
        if (archivo() >= 0) escribir_en(salida, respuesta);
        respuesta.clear();
    }
    if (salida >= 0) {
        off_t largo = lseek(salida, 0, SEEK_CUR);
        r.largo = largo > 0 ? largo : 0;
    } else {
        r.largo = static_cast<int64_t>(respuesta.size());
        r.en_linea = static_cast<uint32_t>(respuesta.size());
    }
    // Nothing to do if the loop is gone: the next receive sees the end.
    if (a_la_red >= 0) {
        Bajada b{p.id, p.fd, modulo, 0, r};
        enviar_con_texto(a_la_red, &b, sizeof b, respuesta, salida, d.fd);
        close(a_la_red);
        Contestacion libre{p.id, r.estado, 0, kALaRed, 0, 0, r.forma};
        enviar_con_fd(kCanalHijo, &libre, sizeof libre, -1);
    } else {
        enviar_con_texto(kCanalHijo, &r, sizeof r, respuesta, salida, d.fd);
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
        // The text comes in the file or in the message, never in both; with
        // the text in the message, the one descriptor that may come is the
        // socket of the loop that asked.
        size_t en_linea = largo >= sizeof p ? largo - sizeof p : 0;
        if (en_linea > 0 && a_la_red < 0) std::swap(fd, a_la_red);
        bool entero = largo >= sizeof p && p.en_linea == en_linea && (fd >= 0) == (en_linea == 0);
        if (!entero) {
            if (fd >= 0) close(fd);
            if (a_la_red >= 0) close(a_la_red);
            Contestacion r{p.id, 500, 0, 0, 0, 0, Forma::cierra};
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

void obrar(const Contexto& c, int modulo, int canal) {
    ignorar_paradas();
    // Workers and modules never speak TLS: their copy of the context goes.
    soltar_tls();
    prctl(PR_SET_NAME, modulo >= 0 ? "zodere4-modulo" : "zodere4-cgi");
    if (!quedarse_solo_con(canal) || (c.con_traza && !desviar_traza())) _exit(1);
    devolver_limite_de_descriptores();
    servir_en_hijo(c, modulo);
}

}  // namespace zs
