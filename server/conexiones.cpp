// The connection loop: one epoll set, one state machine per connection, one
// clock reading per pass.  Requests are read side by side; each complete one
// goes to the library alone, and answers go out at each client's pace.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

#include "servidor.h"

namespace zs {
namespace {

using Reloj = std::chrono::steady_clock;
using std::chrono::seconds;

// A finished answer waits this long for the client to stop sending, so
// unread request bytes do not turn the close into a reset that loses it.
constexpr auto kDrenaje = seconds(2);
// At a stop, answers still going out get this long to finish.
constexpr auto kGraciaAlParar = seconds(5);
// Out of descriptors with nothing of ours to close, accepting is tried again
// this often: the shortage may be another process's, or pass.
constexpr auto kReintentoAceptar = seconds(1);
constexpr int kPasoMs = 250;
constexpr size_t kBloque = 64 * 1024;
constexpr size_t kDescarteMaximo = 1024 * 1024;

enum class Estado { leyendo_cabecera, leyendo_cuerpo, escribiendo, drenando, terminada };

struct Conexion {
    int fd = -1;
    Estado estado = Estado::leyendo_cabecera;
    std::string cliente;
    std::string entrada;
    size_t examinado = 0;  // bytes of entrada already searched for the head's end
    Encuadre enc;
    std::string salida;
    size_t enviado = 0;
    Reloj::time_point inicio;
    Reloj::time_point actividad;
};

struct Bucle {
    const Contexto& c;
    const Ajustes& a;
    int epoll = -1;
    int escucha = -1;
    bool escucha_en_pausa = false;
    bool sin_descriptores = false;  // paused by EMFILE: wait until one closes
    Reloj::time_point reintento;    // ...or until this time
    Reloj::time_point ahora;
    std::unordered_map<int, std::unique_ptr<Conexion>> conexiones;
};

bool vigilar(Bucle& b, int fd, uint32_t eventos, int op) {
    epoll_event ev{};
    ev.events = eventos;
    ev.data.fd = fd;
    return epoll_ctl(b.epoll, op, fd, &ev) == 0;
}

void terminar(Conexion& k) { k.estado = Estado::terminada; }

void pasar_a_drenaje(Bucle& b, Conexion& k) {
    std::string().swap(k.salida);
    std::string().swap(k.entrada);
    // Our side is done; the client sees the end of the answer at once.
    if (shutdown(k.fd, SHUT_WR) != 0 || !vigilar(b, k.fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD)) {
        terminar(k);
        return;
    }
    k.estado = Estado::drenando;
    k.actividad = b.ahora;
}

void escribir(Bucle& b, Conexion& k) {
    while (k.enviado < k.salida.size()) {
        ssize_t n = send(k.fd, k.salida.data() + k.enviado, k.salida.size() - k.enviado, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            k.enviado += static_cast<size_t>(n);
            k.actividad = b.ahora;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        terminar(k);  // the client went away: nothing more to do for it
        return;
    }
    pasar_a_drenaje(b, k);
}

void empezar_a_escribir(Bucle& b, Conexion& k, std::string salida) {
    if (salida.empty()) {
        terminar(k);
        return;
    }
    k.salida = std::move(salida);
    k.enviado = 0;
    k.estado = Estado::escribiendo;
    k.actividad = b.ahora;
    if (!vigilar(b, k.fd, EPOLLOUT, EPOLL_CTL_MOD)) {
        terminar(k);
        return;
    }
    escribir(b, k);
}

void responder_con_error(Bucle& b, Conexion& k, int estado) {
    int bytes = 0;
    std::string salida = responder_error(b.c, estado, &bytes);
    registrar_acceso(b.c.log, k.cliente, k.enc.linea, estado, bytes);
    empezar_a_escribir(b, k, std::move(salida));
}

void atender_completa(Bucle& b, Conexion& k) {
    std::string texto = pedido_completo(&k.enc, &k.entrada);
    int estado = 0;
    long bytes = 0;
    std::string salida = atender(b.c, texto, &estado, &bytes);
    registrar_acceso(b.c.log, k.cliente, k.enc.linea, estado, bytes);
    empezar_a_escribir(b, k, std::move(salida));
    // A CGI program may have outlasted a deadline: this answer's clock starts
    // when it is ready, not when the pass began.  The others keep the pass's
    // clock, so what arrived for them meanwhile is read before it is judged.
    k.actividad = Reloj::now();
}

// Interim answer so a client that asked first sends its body.
void pedir_cuerpo(Conexion& k) {
    static constexpr char kContinuar[] = "HTTP/1.1 100 Continue\r\n\r\n";
    constexpr size_t largo = sizeof kContinuar - 1;
    ssize_t n;
    do n = send(k.fd, kContinuar, largo, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    // A fresh socket's buffer always takes 25 bytes; if not, the client is gone.
    if (n != static_cast<ssize_t>(largo)) terminar(k);
}

void avanzar(Bucle& b, Conexion& k) {
    const Limites limites{b.a.max_cabecera, b.a.max_cuerpo};
    if (k.estado == Estado::leyendo_cabecera) {
        k.enc = examinar(k.entrada, k.examinado, limites);
        k.examinado = k.entrada.size();
        if (k.enc.error != 0) {
            responder_con_error(b, k, k.enc.error);
            return;
        }
        if (!k.enc.cabecera_completa) return;
        k.estado = Estado::leyendo_cuerpo;
        if (k.enc.espera_continuar && !seguir_cuerpo(&k.enc, &k.entrada, limites)) {
            pedir_cuerpo(k);
            if (k.estado == Estado::terminada) return;
        }
    }
    if (k.estado == Estado::leyendo_cuerpo && seguir_cuerpo(&k.enc, &k.entrada, limites)) {
        if (k.enc.error != 0) responder_con_error(b, k, k.enc.error);
        else atender_completa(b, k);
    }
}

void leer(Bucle& b, Conexion& k) {
    char bloque[kBloque];
    bool fin_de_entrada = false;
    size_t descartado = 0;
    for (;;) {
        ssize_t n = recv(k.fd, bloque, sizeof bloque, MSG_DONTWAIT);
        if (n > 0) {
            if (k.estado == Estado::drenando) {
                // Discarded; the drain deadline is not moved, and one pass
                // reads a bounded amount so others get their turn.
                descartado += static_cast<size_t>(n);
                if (descartado >= kDescarteMaximo) break;
                continue;
            }
            k.actividad = b.ahora;
            k.entrada.append(bloque, static_cast<size_t>(n));
            // Past the head limit there is nothing more to learn from reading.
            if (k.estado == Estado::leyendo_cabecera && k.entrada.size() > b.a.max_cabecera) break;
            if (k.estado == Estado::leyendo_cuerpo &&
                seguir_cuerpo(&k.enc, &k.entrada, Limites{b.a.max_cabecera, b.a.max_cuerpo}))
                break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n == 0) {
            fin_de_entrada = true;
            break;
        }
        terminar(k);
        return;
    }
    if (k.estado == Estado::drenando) {
        if (fin_de_entrada) terminar(k);
        return;
    }
    // A client may close its side once the request is out; the answer still
    // reaches it.  A request cut short by the end of input is never served.
    avanzar(b, k);
    if (fin_de_entrada && (k.estado == Estado::leyendo_cabecera || k.estado == Estado::leyendo_cuerpo)) terminar(k);
}

void pausar_escucha(Bucle& b, bool pausa) {
    if (b.escucha < 0 || pausa == b.escucha_en_pausa) return;
    if (vigilar(b, b.escucha, EPOLLIN, pausa ? EPOLL_CTL_DEL : EPOLL_CTL_ADD)) b.escucha_en_pausa = pausa;
}

std::string texto_cliente(const sockaddr_storage& d) {
    char texto[INET6_ADDRSTRLEN] = "-";
    if (d.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(d).sin_addr, texto, sizeof texto);
    else if (d.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(d).sin6_addr, texto, sizeof texto);
    return texto;
}

void aceptar(Bucle& b) {
    while (b.conexiones.size() < static_cast<size_t>(b.a.max_conexiones)) {
        sockaddr_storage dir{};
        socklen_t largo = sizeof dir;
        int fd = accept4(b.escucha, reinterpret_cast<sockaddr*>(&dir), &largo, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // EAGAIN: nobody waiting.  EMFILE and the like: the rest wait in
            // the backlog until a connection closes or the retry is due.
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                b.sin_descriptores = true;
                b.reintento = b.ahora + kReintentoAceptar;
                pausar_escucha(b, true);
            }
            return;
        }
        auto k = std::make_unique<Conexion>();
        k->fd = fd;
        k->cliente = texto_cliente(dir);
        k->inicio = k->actividad = b.ahora;
        if (!vigilar(b, fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD)) {
            close(fd);
            continue;
        }
        b.conexiones.emplace(fd, std::move(k));
    }
    pausar_escucha(b, true);
}

void revisar_plazos(Bucle& b) {
    const auto espera = seconds(b.a.tiempo_espera);
    for (auto& [fd, k] : b.conexiones) {
        switch (k->estado) {
            case Estado::leyendo_cabecera:
                // The whole head within the limit, so a trickle of bytes
                // cannot hold a connection for ever.
                if (b.ahora - k->inicio >= espera) responder_con_error(b, *k, 408);
                break;
            case Estado::leyendo_cuerpo:
                if (b.ahora - k->actividad >= espera) responder_con_error(b, *k, 408);
                break;
            case Estado::escribiendo:
                if (b.ahora - k->actividad >= espera) terminar(*k);
                break;
            case Estado::drenando:
                if (b.ahora - k->actividad >= kDrenaje) terminar(*k);
                break;
            case Estado::terminada: break;
        }
    }
}

void barrer(Bucle& b) {
    bool cerro = false;
    for (auto it = b.conexiones.begin(); it != b.conexiones.end();) {
        if (it->second->estado == Estado::terminada) {
            close(it->first);  // also leaves the epoll set
            it = b.conexiones.erase(it);
            cerro = true;
        } else {
            ++it;
        }
    }
    if (cerro || b.ahora >= b.reintento) b.sin_descriptores = false;
    if (b.escucha_en_pausa && !b.sin_descriptores && b.conexiones.size() < static_cast<size_t>(b.a.max_conexiones))
        pausar_escucha(b, false);
}

void evento(Bucle& b, int fd, uint32_t eventos) {
    auto it = b.conexiones.find(fd);
    if (it == b.conexiones.end()) return;
    Conexion& k = *it->second;
    switch (k.estado) {
        case Estado::leyendo_cabecera:
        case Estado::leyendo_cuerpo:
        case Estado::drenando: leer(b, k); break;
        case Estado::escribiendo:
            if (eventos & (EPOLLERR | EPOLLHUP)) terminar(k);
            else escribir(b, k);
            break;
        case Estado::terminada: break;
    }
}

// At a stop: no new connections, no half-read requests; answers in flight go on.
void empezar_a_parar(Bucle& b) {
    if (b.escucha >= 0) {
        if (!b.escucha_en_pausa) epoll_ctl(b.epoll, EPOLL_CTL_DEL, b.escucha, nullptr);
        close(b.escucha);
        b.escucha = -1;
    }
    for (auto& [fd, k] : b.conexiones)
        if (k->estado == Estado::leyendo_cabecera || k->estado == Estado::leyendo_cuerpo) terminar(*k);
}

}  // namespace

int servir(const Contexto& c, const Ajustes& a, int escucha, int senal) {
    Bucle b{c, a, -1, -1, false, false, {}, Reloj::now(), {}};
    b.escucha = escucha;
    b.epoll = epoll_create1(EPOLL_CLOEXEC);
    if (b.epoll < 0 || !vigilar(b, escucha, EPOLLIN, EPOLL_CTL_ADD) || !vigilar(b, senal, EPOLLIN, EPOLL_CTL_ADD)) {
        fprintf(stderr, "zodere4-server: epoll: %s\n", strerror(errno));
        if (b.epoll >= 0) close(b.epoll);
        close(escucha);
        return 1;
    }
    bool parando = false;
    Reloj::time_point limite_parada;
    epoll_event eventos[64];
    for (;;) {
        int n = epoll_wait(b.epoll, eventos, 64, kPasoMs);
        if (n < 0 && errno != EINTR) {
            fprintf(stderr, "zodere4-server: epoll_wait: %s\n", strerror(errno));
            break;
        }
        b.ahora = Reloj::now();
        for (int i = 0; i < n; ++i) {
            int fd = eventos[i].data.fd;
            if (fd == senal) {
                char basura[64];
                while (read(senal, basura, sizeof basura) > 0) {
                }
                if (!parando) {
                    parando = true;
                    limite_parada = b.ahora + kGraciaAlParar;
                    empezar_a_parar(b);
                }
            } else if (fd == b.escucha) {
                aceptar(b);
            } else {
                evento(b, fd, eventos[i].events);
            }
        }
        revisar_plazos(b);
        if (parando && b.ahora >= limite_parada)
            for (auto& [fd, k] : b.conexiones) terminar(*k);
        barrer(b);
        if (parando && b.conexiones.empty()) break;
    }
    for (auto& [fd, k] : b.conexiones) close(fd);
    b.conexiones.clear();
    if (b.escucha >= 0) close(b.escucha);
    close(b.epoll);
    return 0;
}

}  // namespace zs
