// The connection loop: one epoll set, one state machine per connection
// (conexion.cpp), one clock reading per pass.  Requests are read side by
// side; each whole one is routed (despacho.cpp) while admission lets it,
// and the processes are looked after (procesos.cpp).
#include "bucle.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <stdio_ext.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "admision.h"
#include "atender.h"
#include "conexion.h"
#include "despacho.h"
#include "http2.h"
#include "contadores.h"
#include "origen.h"
#include "pagina_estado.h"
#include "tablero.h"
#include "procesos.h"
#include "recarga.h"
#include "aviso_sistema.h"
#include "tls.h"
#include "transporte.h"
#include "registro.h"

namespace zs {
namespace {

using std::chrono::seconds;

// At a stop, answers still going out get this long to finish.
constexpr auto kGraciaAlParar = seconds(5);
// Out of descriptors with nothing of ours to close, accepting is tried again
// this often: the shortage may be another process's, or pass.
constexpr auto kReintentoAceptar = seconds(1);
// New connections taken in one pass at most: as many as one pass's events.
constexpr int kAceptarPorPasada = 64;
constexpr int kPasoMs = 250;
// Once server.tiempo.espera has passed since its head, a body must keep
// coming at least this fast (bytes a second, counted from the end of that
// wait), so a client sending a byte now and then cannot hold a connection for
// as long as it likes.
constexpr long kVelocidadMinima = 500;

struct Bucle {
    Bucle(Contexto& contexto, Ajustes& ajustes, std::vector<Proceso>& p) : c(contexto), a(ajustes) {
        s.procesos = &p;
    }
    // A reload puts the new settings in place of these; the memory file is
    // replaced when a slow client keeps one.
    Contexto& c;
    Ajustes& a;
    int escucha = -1;
    int escucha_tls = -1;           // HTTPS; -1: none.  Paused and resumed with `escucha`
    int redes = 1;                  // loops that share the limits
    bool escucha_en_pausa = false;
    bool sin_descriptores = false;  // paused by EMFILE: wait until one closes
    bool parando = false;
    Reloj::time_point reintento;    // ...or until this time
    Tabla conexiones;
    Admision admision;
    Cuadrilla s;
    Captura captura;
    Entorno e;
    // Requests read whole in this pass, answered once every event of the
    // pass is read: the answers of a pass then look at each file once.
    std::vector<Turno> completas;
};

// Each of several loops holds its share of the memory budget; what one
// client address holds is counted for all of them (Admision::compartida),
// but for memory, where it too is a share.  Connections have one limit for
// the whole server, taken place by place (tomar_plaza): a share per loop
// would leave a client waiting in the backlog of a full loop, which the
// kernel keeps handing connections, while the others have room.
void repartir(Ajustes& a, int redes) {
    if (redes <= 1) return;
    const auto n = static_cast<size_t>(redes);
    a.max_memoria = std::max<size_t>(1, a.max_memoria / n);
    a.max_memoria_ip = std::max<size_t>(1, a.max_memoria_ip / n);
}

void pausar_escucha(Bucle& b, bool pausa) {
    if (b.escucha < 0 || pausa == b.escucha_en_pausa) return;
    if (vigilar(b.e.epoll, b.escucha, EPOLLIN, pausa ? EPOLL_CTL_DEL : EPOLL_CTL_ADD)) b.escucha_en_pausa = pausa;
    if (b.escucha_tls >= 0) vigilar(b.e.epoll, b.escucha_tls, EPOLLIN, pausa ? EPOLL_CTL_DEL : EPOLL_CTL_ADD);
}

// A whole request goes on at once when nobody waits before it and memory
// allows; otherwise it waits, unwatched, and still goes in this pass if the
// budget and its address allow (despachar_esperas).
void al_completar(Bucle& b, Conexion& k) {
    if (b.admision.por_memoria.empty() && memoria_libre(b.admision, k.cuenta)) {
        despachar(b.s, b.e, b.captura, k);
        return;
    }
    k.s.aparcada = b.e.ahora;
    b.admision.por_memoria.push_back({k.fd, k.id});
}

// The requests the pass has read whole go on, in the order they came.
void despachar_completas(Bucle& b) {
    for (size_t i = 0; i < b.completas.size(); ++i)
        if (Conexion* k = buscar(b.e, b.completas[i], Etapa::en_espera)) al_completar(b, *k);
    b.completas.clear();
}

// Whole requests waiting for memory go on, oldest first, while it lasts; an
// address past its share lets the others by.
void despachar_esperas(Bucle& b) {
    Admision& ad = b.admision;
    for (size_t i = 0; i < ad.por_memoria.size() && ad.memoria < ad.cupos.max_memoria;) {
        Conexion* k = buscar(b.e, ad.por_memoria[i], Etapa::en_espera);
        if (k != nullptr && !memoria_libre(ad, k->cuenta)) {
            ++i;
            continue;
        }
        ad.por_memoria.erase(ad.por_memoria.begin() + static_cast<std::ptrdiff_t>(i));
        if (k == nullptr) continue;
        k->s.aparcada = {};
        k->s.agotada = false;  // unwatched since: what the client sent meanwhile is unknown
        despachar(b.s, b.e, b.captura, *k);
    }
}

// Bodies that waited for memory are read on, oldest first, as the budget
// and their addresses' shares allow.
void reanudar_cuerpos(Bucle& b) {
    Admision& ad = b.admision;
    for (size_t i = 0; i < ad.por_cuerpo.size();) {
        Conexion* k = buscar(b.e, ad.por_cuerpo[i], Etapa::sin_memoria);
        if (k != nullptr && !(k->cuenta.en_curso ? sigue_cuerpo(ad, k->cuenta) : cabe_cuerpo(ad, k->cuenta))) {
            ++i;
            continue;
        }
        ad.por_cuerpo.erase(ad.por_cuerpo.begin() + static_cast<std::ptrdiff_t>(i));
        if (k != nullptr) reanudar_cuerpo(b.e, *k);
    }
}

// One client past its share of connections gets a 503 at once, if its socket
// takes it, and the connection closes: it holds no slot while the others wait.
void rechazar_por_cliente(Bucle& b, int fd) {
    int bytes = 0;
    std::string salida = responder_error(b.c, 503, &bytes, kReintentoOcupado);
    SocketPlano t(fd);
    ssize_t n;
    do n = t.enviar(salida.data(), salida.size(), false);
    while (n < 0 && errno == EINTR);
    t.cerrar_escritura();
    close(fd);
}

// The connections of the loop's own, without the streams of HTTP/2 ones.
size_t propias(const Bucle& b) { return b.conexiones.size() - b.e.flujos; }

Tabla::iterator cerrar_terminada(Bucle& b, Tabla::iterator it) {
    // It may still wait in a process's queue; an idle one never does.
    retirar_de_la_cola(b.s, *it->second);
    cerrar_sesion(b.e, *it->second);
    b.sin_descriptores = false;
    return cerrar_conexion(b.e, it);
}

// A connection that ended on its own event closes then, not at the end of
// the pass: the last corked segment of its answer leaves with the FIN at
// once instead of after every other connection of the pass (measured: one
// segment fewer per 100 KiB answer, the client's acknowledgement of the
// one before).  Its descriptor is no longer in this pass's events, so a
// connection accepted later in the pass may take the number.
void cerrar_si_termino(Bucle& b, int fd) {
    auto it = b.conexiones.find(fd);
    if (it != b.conexiones.end() && it->second->etapa == Etapa::terminada) cerrar_terminada(b, it);
}

bool alguien_espera(int escucha) {
    pollfd p{escucha, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// A place for one more connection, or an idle kept one closed to make it:
// an idle connection is closed for one that waits, not in case one comes.
// False when neither, or when nobody waits (the listener stays watched for
// the next).
bool hacer_sitio(Bucle& b, int escucha, bool* lleno) {
    *lleno = false;
    if (tomar_plaza(b.admision, propias(b))) return true;
    if (!alguien_espera(escucha)) return false;
    *lleno = !cerrar_ociosa(b.e, nullptr) || !tomar_plaza(b.admision, propias(b));
    return !*lleno;
}

// A client refused at the accept gets a 503 at once, if its socket takes
// it; a TLS client could not read a plain one.
void rechazar_al_aceptar(Bucle& b, int fd, bool tls, Admitida por) {
    ++(por == Admitida::sin_sitio ? g_contadores.rechazos_por_tabla : g_contadores.rechazos_por_direccion);
    if (tls) close(fd);
    else rechazar_por_cliente(b, fd);
}

void aceptar(Bucle& b, int escucha) {
    const bool tls = escucha == b.escucha_tls;
    bool lleno = false;
    for (int n = 0;; ++n) {
        // The rest wait in the backlog for the next pass, so that one pass
        // ends (and its other work is done) while clients keep coming.
        if (n == kAceptarPorPasada) return;
        if (!hacer_sitio(b, escucha, &lleno)) break;
        sockaddr_storage dir{};
        socklen_t largo = sizeof dir;
        int fd = accept4(escucha, reinterpret_cast<sockaddr*>(&dir), &largo, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            dejar_plaza(b.admision);
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // EAGAIN: nobody waiting.  EMFILE and the like: the rest wait in
            // the backlog until a connection closes or the retry is due.
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                b.sin_descriptores = true;
                b.reintento = b.e.ahora + kReintentoAceptar;
                pausar_escucha(b, true);
            }
            return;
        }
        std::string cliente = texto_cliente(dir);
        auto nueva = std::make_unique<Conexion>();
        Conexion& k = *nueva;
        std::string clave = clave_de_cliente(dir, cliente);
        k.proxy = proxy_de(b.a, dir, tls);
        Admitida admitida = admitir(b.admision, clave, b.e.siguiente_id, &k.cuenta, k.proxy == Proxy::debida);
        if (admitida == Admitida::por_direccion && cerrar_ociosa(b.e, &clave))
            admitida = admitir(b.admision, clave, b.e.siguiente_id, &k.cuenta);
        if (admitida != Admitida::si) {
            dejar_plaza(b.admision);
            rechazar_al_aceptar(b, fd, tls, admitida);
            continue;
        }
        k.cuenta.plaza = b.admision.compartida != nullptr;
        if (tls) {
            k.transporte = transporte_tls(fd, cliente);
            k.hsts = b.a.tls_hsts;
        }
        else k.transporte = std::make_unique<SocketPlano>(fd, b.a.procesos_red > 1);
        if (k.transporte == nullptr) {
            despedir(b.admision, k.cuenta);
            close(fd);
            continue;
        }
        k.fd = fd;
        k.id = b.e.siguiente_id++;
        k.cliente = std::move(cliente);
        k.generacion = b.e.generacion;
        k.s.inicio = k.actividad = b.e.ahora;
        b.conexiones.emplace(fd, std::move(nueva));
        ++g_contadores.aceptadas;
        // The request usually came with the connection: read at once, and
        // watch the socket only if it has not all arrived.
        marcar(b.e, k);
        leer(b.e, k);
        if (k.etapa == Etapa::h2) abrir_sesion(b.e, k);
        cerrar_si_termino(b, fd);
    }
    if (!lleno) return;
    if (!b.escucha_en_pausa) ++g_contadores.pausas_por_limite;
    pausar_escucha(b, true);
}

// Once the wait has passed, a body must keep coming at the least rate.
bool cuerpo_demasiado_lento(const Bucle& b, const Conexion& k) {
    auto pasado = b.e.ahora - k.s.cuerpo_desde - seconds(b.a.tiempo_espera);
    if (pasado <= Reloj::duration::zero()) return false;
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(pasado).count();
    const Solicitud& s = k.s;
    size_t recibido = s.entrada.size() > s.enc.largo_cabecera ? s.entrada.size() - s.enc.largo_cabecera : 0;
    return static_cast<long long>(recibido) * 1000 < ms * kVelocidadMinima;
}

void revisar_plazos(Bucle& b) {
    const auto espera = seconds(b.a.tiempo_espera);
    const Reloj::time_point ahora = b.e.ahora;
    for (auto& [fd, k] : b.conexiones) {
        switch (k->etapa) {
            case Etapa::leyendo_cabecera:
                // A kept connection waits so long for its next request, then
                // closes without a word: the client may not send another.
                if (ociosa(*k)) {
                    if (ahora - k->actividad >= seconds(b.a.espera_persistente)) terminar(*k);
                    break;
                }
                if (k->proxy == Proxy::debida && ahora - k->s.inicio >= espera) {
                    proxy_vencido(b.e, *k);
                    break;
                }
                // The whole head within the limit, so a trickle of bytes
                // cannot hold a connection for ever.
                if (ahora - k->s.inicio >= espera) responder_con_error(b.e, *k, 408);
                break;
            case Etapa::leyendo_cuerpo:
                if (ahora - k->actividad >= espera || cuerpo_demasiado_lento(b, *k)) responder_con_error(b.e, *k, 408);
                break;
            // Paused by the server, not by the client: told to come back.
            case Etapa::sin_memoria:
                if (ahora - k->s.aparcada >= espera) {
                    ++g_contadores.rechazos_por_memoria;
                    responder_con_error(b.e, *k, 503, kReintentoOcupado);
                }
                break;
            case Etapa::en_espera:
                // Once a process has it, the process's own limits bound it.
                if (k->s.aparcada != Reloj::time_point{} && ahora - k->s.aparcada >= espera) {
                    ++g_contadores.rechazos_por_memoria;
                    responder_con_error(b.e, *k, 503, kReintentoOcupado);
                }
                break;
            case Etapa::escribiendo:
                if (ahora - k->actividad >= espera) terminar(*k);
                break;
            case Etapa::drenando:
                if (ahora - k->actividad >= kDrenaje) terminar(*k);
                break;
            case Etapa::h2: revisar_sesion(b.e, *k); break;
            case Etapa::terminada: break;
        }
    }
}

void barrer(Bucle& b) {
    bool hay_ociosa = false;
    for (auto it = b.conexiones.begin(); it != b.conexiones.end();) {
        if (it->second->etapa == Etapa::terminada) {
            it = cerrar_terminada(b, it);
            continue;
        }
        hay_ociosa = hay_ociosa || ociosa(*it->second);
        ++it;
    }
    if (b.e.ahora >= b.reintento) b.sin_descriptores = false;
    // Paused at the limit, the listener is watched again once there is
    // room (another loop's close may have made it), or an idle connection
    // that can make room for one that waits.
    if (b.escucha_en_pausa && !b.sin_descriptores && (hay_plaza(b.admision, propias(b)) || hay_ociosa))
        pausar_escucha(b, false);
}

void evento(Bucle& b, int fd, uint32_t id, uint32_t eventos) {
    auto it = b.conexiones.find(fd);
    if (id != 0) {
        // A connection's: dropped when that connection closed earlier in
        // this pass (the number may name another by now).
        if (it == b.conexiones.end() || id_corto(it->second->id) != id) return;
        Conexion& k = *it->second;
        if (k.sesion) {
            al_evento_h2(b.e, k, eventos);
        } else {
            al_evento(b.e, k, eventos);
            // Its first bytes (or its handshake) said HTTP/2.
            if (k.etapa == Etapa::h2) abrir_sesion(b.e, k);
        }
        cerrar_si_termino(b, fd);
        return;
    }
    // A descriptor closed earlier in this pass, whose number a connection
    // took since: nothing of what it named is left.
    if (it != b.conexiones.end()) return;
    if (Proceso* p = proceso_de(b.s, fd)) leer_proceso(b.s, b.e, *p);
}

// SIGUSR1: the access log and the trace are opened again at their paths, in
// this process and in every other (they write the trace themselves).
void reabrir(Bucle& b) {
    // What was answered before the signal belongs in the old files.
    vaciar_registro(b.c.log);
    trazar_al_dia(b.c.con_traza, b.e.ahora, true);
    std::string error;
    if (!reabrir_registros(b.a, &b.c.log, &error))
        fprintf(stderr, "zodere4-server: %s; the old file stays in use\n", error.c_str());
    avisar_procesos(b.s, SIGUSR1);
}

// SIGHUP: a settings file that passes every start-up check replaces the
// settings in force for the requests that come next; the processes of the
// old ones finish what they hold.  Any other is refused whole.  A loop among
// several is given the list its supervisor read and checked (`dada`,
// taken), never the file, so every loop takes what the supervisor took.
void recargar(Bucle& b, clave_valor* dada) {
    // Among several loops the supervisor, which read the file, speaks once
    // every loop has said whether it took the settings.
    const bool callado = b.s.maestro >= 0;
    if (!callado) avisar_recargando();
    Recarga r;
    std::string error;
    if (!preparar_recarga(b.a, b.c.param, dada, &r, &error) || !entrar(r.a, b.escucha_tls >= 0, &error)) {
        std::string linea = "reload refused, the settings in force stay: " + error;
        fprintf(stderr, "zodere4-server: %s\n", linea.c_str());
        descartar_recarga(&r);
        if (callado) avisar_recarga(b.s, false);
        else avisar_recargado(linea);
        return;
    }
    if (!callado)
        for (const std::string& aviso : r.avisos) fprintf(stderr, "zodere4-server: warning: %s\n", aviso.c_str());
    vaciar_registro(b.c.log);
    trazar_al_dia(b.c.con_traza, b.e.ahora, true);
    poner_registros(r.a, &r.registros, &b.c.log);
    if (b.s.maestro < 0) relevar(b.s, b.e, r.modulos, r.a.cgi_procesos);
    // This process never calls a module: its copies can go.
    poner_tablas(&r, &b.c, &b.a);
    repartir(b.a, b.redes);
    b.admision.cupos = cupos_de(b.a);
    recontar(b.admision);
    // Kept connections of the old settings: the idle ones close now, the
    // others after their answer.
    ++b.e.generacion;
    for (auto& [fd, k] : b.conexiones) {
        if (ociosa(*k)) terminar(*k);
        despedir_sesion(b.e, *k);
    }
    descartar_recarga(&r);
    if (callado) {
        avisar_recarga(b.s, true);
        return;
    }
    fprintf(stderr, "zodere4-server: settings reloaded from %s\n", b.a.archivo.c_str());
    avisar_recargado("settings reloaded from " + b.a.archivo);
}

// At a stop: no new connections, no half-read requests; whole requests are
// answered and answers in flight go on.
void empezar_a_parar(Bucle& b) {
    b.e.parando = true;
    if (b.escucha >= 0) {
        if (!b.escucha_en_pausa) epoll_ctl(b.e.epoll, EPOLL_CTL_DEL, b.escucha, nullptr);
        close(b.escucha);
        b.escucha = -1;
    }
    if (b.escucha_tls >= 0) {
        if (!b.escucha_en_pausa) epoll_ctl(b.e.epoll, EPOLL_CTL_DEL, b.escucha_tls, nullptr);
        close(b.escucha_tls);
        b.escucha_tls = -1;
    }
    for (auto& [fd, k] : b.conexiones) {
        if (k->etapa == Etapa::leyendo_cabecera || k->etapa == Etapa::sin_memoria ||
            k->etapa == Etapa::leyendo_cuerpo)
            terminar(*k);
        despedir_sesion(b.e, *k);
    }
}

}  // namespace

int servir(Contexto& c, Ajustes& a, int escucha, int escucha_tls, int senal, std::vector<Proceso>* procesos,
           const Puesto& puesto) {
    Bucle b(c, a, *procesos);
    Entorno& e = b.e;
    b.redes = puesto.redes;
    repartir(b.a, b.redes);
    b.s.maestro = puesto.canal;
    b.admision.compartida = puesto.compartida;
    b.admision.red = puesto.numero;
    b.s.tablero = puesto.tablero;
    b.s.red = puesto.numero;
    b.s.redes = puesto.redes;
    // A loop started again goes on counting where the one it replaces was.
    if (b.s.tablero != nullptr) {
        g_contadores = Contadores{};
        recobrar(b.s.tablero, puesto.numero, &g_contadores);
    }
    Reloj::time_point publicado;
    e.ahora = Reloj::now();
    e.c = &c;
    e.a = &a;
    e.admision = &b.admision;
    e.conexiones = &b.conexiones;
    e.completa = [&b](Conexion& k) { b.completas.push_back({k.fd, k.id}); };
    if (puesto.canal >= 0) e.retirar = [&b](Conexion& k) { retirar_de_la_cola(b.s, k); };
    b.admision.cupos = cupos_de(a);
    b.s.cola_modulo.resize(c.modulos->size());
    b.escucha = escucha;
    b.escucha_tls = escucha_tls;
    e.epoll = epoll_create1(EPOLL_CLOEXEC);
    bool ok = e.epoll >= 0 && vigilar(e.epoll, escucha, EPOLLIN, EPOLL_CTL_ADD) &&
              (escucha_tls < 0 || vigilar(e.epoll, escucha_tls, EPOLLIN, EPOLL_CTL_ADD)) &&
              vigilar(e.epoll, senal, EPOLLIN, EPOLL_CTL_ADD) && vigilar_procesos(b.s, e.epoll) &&
              (puesto.canal < 0 || vigilar(e.epoll, puesto.canal, EPOLLIN, EPOLL_CTL_ADD)) &&
              (puesto.vuelta < 0 || vigilar(e.epoll, puesto.vuelta, EPOLLIN, EPOLL_CTL_ADD));
    if (!ok) {
        fprintf(stderr, "zodere4-server: epoll: %s\n", strerror(errno));
        if (e.epoll >= 0) close(e.epoll);
        close(escucha);
        if (escucha_tls >= 0) close(escucha_tls);
        if (c.memoria >= 0) close(c.memoria);
        parar_procesos(procesos);
        return 1;
    }
    if (c.con_traza) b.captura.flujo = open_memstream(&b.captura.texto, &b.captura.largo);
    if (b.captura.flujo != nullptr) __fsetlocking(b.captura.flujo, FSETLOCKING_BYCALLER);
    Reloj::time_point limite_parada;
    epoll_event eventos[64];
    bool recarga_pedida = false, reapertura_pedida = false;
    int ajustes_dados = -1;  // a loop among several: the supervisor's settings, in a memory file
    for (;;) {
        // Waiting log lines are due within their deadline.
        int n = epoll_wait(e.epoll, eventos, 64,
                           !e.por_seguir.empty() || !e.por_atender.empty() || !b.completas.empty() ? 0
                           : registro_pendiente() || (c.con_traza && __fpending(stdout) > 0) ? 20
                                                                                               : kPasoMs);
        if (n < 0 && errno != EINTR) {
            fprintf(stderr, "zodere4-server: epoll_wait: %s\n", strerror(errno));
            break;
        }
        e.ahora = Reloj::now();
        for (int i = 0; i < n; ++i) {
            int fd = descriptor_de(eventos[i].data.u64);
            if (fd == senal) {
                unsigned char llegadas[64];
                bool parar = false;
                for (ssize_t m; (m = read(senal, llegadas, sizeof llegadas)) > 0;)
                    for (ssize_t j = 0; j < m; ++j) {
                        // Among several loops the settings come from the
                        // supervisor only: a loop of its own reading the
                        // file could take what the others do not.
                        if (llegadas[j] == SIGHUP) recarga_pedida = puesto.canal < 0;
                        else if (llegadas[j] == SIGUSR1) reapertura_pedida = true;
                        else parar = true;
                    }
                if (parar && !b.parando) {
                    avisar_parando();
                    b.parando = true;
                    limite_parada = e.ahora + kGraciaAlParar;
                    empezar_a_parar(b);
                }
            } else if (fd == b.escucha || (fd == b.escucha_tls && fd >= 0)) {
                aceptar(b, fd);
            } else if (fd == b.s.maestro || fd == puesto.vuelta) {
                // The supervisor gone, nothing more can be answered.
                if (!leer_supervisor(e, fd, &ajustes_dados)) {
                    epoll_ctl(e.epoll, EPOLL_CTL_DEL, fd, nullptr);
                    if (!b.parando) {
                        fprintf(stderr, "zodere4-server: the supervisor is gone; this loop stops\n");
                        b.parando = true;
                        limite_parada = e.ahora;
                        empezar_a_parar(b);
                    }
                }
            } else {
                evento(b, fd, id_de(eventos[i].data.u64), eventos[i].events);
            }
        }
        despachar_completas(b);
        if (reapertura_pedida) reabrir(b);
        if (recarga_pedida && !b.parando) recargar(b, nullptr);
        if (ajustes_dados >= 0) {
            clave_valor* dada = recobrar_ajustes(ajustes_dados);
            close(std::exchange(ajustes_dados, -1));
            if (dada == nullptr) {
                fprintf(stderr, "zodere4-server: reload refused, the settings in force stay: "
                                "the supervisor's settings could not be read\n");
                avisar_recarga(b.s, false);
            }
            else if (b.parando) util_borrar(dada);
            else recargar(b, dada);
        }
        reapertura_pedida = recarga_pedida = false;
        retirar(b.s, e);
        cuidar_procesos(b.s, e);
        seguir_pendientes(e);
        despachar_completas(b);
        revisar_plazos(b);
        barrer_cubetas(b.admision, e.ahora);
        // Answers still going out at a stop get the grace, counted from the
        // stop or from when each was ready, whichever is later.
        if (b.parando && e.ahora >= limite_parada)
            for (auto& [fd, k] : b.conexiones)
                if ((k->etapa == Etapa::escribiendo || k->etapa == Etapa::drenando || k->etapa == Etapa::h2) &&
                    e.ahora - k->s.listo >= kGraciaAlParar)
                    terminar(*k);
        barrer(b);
        despachar_esperas(b);
        reanudar_cuerpos(b);
        despachar_completas(b);
        atender_sesiones(e);
        despachar_completas(b);
        vigilar_marcadas(e);
        if (registro_vence(Reloj::now())) vaciar_registro(c.log);
        trazar_al_dia(c.con_traza, e.ahora, false);
        if (b.s.tablero != nullptr && e.ahora - publicado >= kPublicar) {
            publicar_propias(b.s, e);
            publicado = e.ahora;
        }
        if (b.parando && b.conexiones.empty()) break;
    }
    if (b.s.tablero != nullptr) publicar_propias(b.s, e);
    vaciar_registro(c.log);
    trazar_al_dia(c.con_traza, e.ahora, true);
    if (b.captura.flujo != nullptr) fclose(b.captura.flujo);
    free(b.captura.texto);
    if (c.memoria >= 0) close(c.memoria);
    // The sessions first: their streams' transports must not outlive them.
    for (auto& [fd, k] : b.conexiones) cerrar_sesion(e, *k);
    for (auto& [fd, k] : b.conexiones) {
        soltar_salida(e, *k);
        soltar_pedido(e, *k);
        if (!k->flujo) close(fd);
    }
    b.conexiones.clear();
    if (b.escucha >= 0) close(b.escucha);
    if (b.escucha_tls >= 0) close(b.escucha_tls);
    terminar_retirados(b.s);
    parar_procesos(procesos);
    for (pid_t pid : b.s.por_recoger)
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    close(e.epoll);
    return 0;
}

}  // namespace zs
