// The state machine of one connection: reading the head, perhaps waiting for
// memory, reading the body, waiting for the answer, writing it, draining
// what the client still sends.  Every byte to and from the client goes
// through its transport.
#include "conexion.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

#include "atender.h"
#include "encuadre.h"
#include "contadores.h"
#include "proxy.h"
#include "registro.h"
#include "semantica.h"

namespace zs {
namespace {

// The v2 signature's first bytes, enough to tell it from any request.
constexpr std::string_view kFirmaV2{"\r\n\r\n\0\r\nQUIT\n", 12};

// The connection ends with one line in the trace, which says why.
void cortar(Entorno& e, Conexion& k, const char* motivo) {
    if (e.c->con_traza) printf("proxy: %s: %s\n", k.cliente.c_str(), motivo);
    ++g_contadores.proxy_rechazadas;
    terminar(k);
}

bool parece_proxy(std::string_view entrada) {
    return entrada.starts_with("PROXY ") || entrada.starts_with(kFirmaV2);
}

constexpr size_t kBloque = 64 * 1024;
constexpr size_t kDescarteMaximo = 1024 * 1024;

// The port a connection came in on; 0 when unknown.
int puerto_local(int fd) {
    sockaddr_storage dir{};
    socklen_t largo = sizeof dir;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&dir), &largo) != 0) return 0;
    if (dir.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&dir)->sin_port);
    if (dir.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&dir)->sin6_port);
    return 0;
}

Limites limites_de(const Entorno& e) { return Limites{e.a->max_cabecera, e.a->max_cuerpo}; }

// lleno: the socket took no more, or the connection had its turn.
enum class Envio { hecho, lleno, roto };

// Repeats one kind of send while bytes remain and it moves them, up to
// `tope` bytes in this turn (the socket stays watched for room, so the
// rest goes on the next pass).
template <typename Quedan, typename Paso>
Envio enviar_mientras(Entorno& e, Conexion& k, Quedan quedan, Paso paso, size_t tope = SIZE_MAX) {
    size_t hecho = 0;
    while (quedan()) {
        ssize_t n = paso();
        if (n > 0) {
            k.actividad = e.ahora;
            hecho += static_cast<size_t>(n);
            if (hecho >= tope) return quedan() ? Envio::lleno : Envio::hecho;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Envio::lleno;
        // The client went away, or (0 from the file) the file shrank while
        // being sent: the client sees a short body.
        return Envio::roto;
    }
    return Envio::hecho;
}

// Sends what the transport takes, the answer's text and then its file:
// returns false when the connection cannot go on.
bool enviar_parte(Entorno& e, Conexion& k, bool* lleno) {
    Solicitud& s = k.s;
    Envio r = enviar_mientras(e, k, [&] { return s.enviado < s.salida.size(); }, [&] {
        const char* resto = s.salida.data() + s.enviado;
        size_t largo = s.salida.size() - s.enviado;
        ssize_t n = s.desde < s.hasta ? k.transporte->enviar_cabeza(resto, largo, s.archivo, &s.desde,
                                                                     static_cast<size_t>(s.hasta - s.desde))
                                      : k.transporte->enviar(resto, largo, false);
        if (n > 0) s.enviado += static_cast<size_t>(n);
        return n;
    });
    if (r == Envio::hecho)
        r = enviar_mientras(e, k, [&] { return s.desde < s.hasta; }, [&] {
            return k.transporte->enviar_archivo(s.archivo, &s.desde, static_cast<size_t>(s.hasta - s.desde));
        }, k.transporte->por_turno());
    *lleno = r == Envio::lleno;
    return r != Envio::roto;
}

// Only an answer that would block, or had its turn, stays in escribiendo,
// watched for room.
void escribir(Entorno& e, Conexion& k, bool primera = false) {
    bool lleno = false;
    if (!enviar_parte(e, k, &lleno)) {
        terminar(k);  // the client went away: nothing more to do for it
        return;
    }
    // An answer is out once the transport holds none of it either.
    if (!lleno && !k.transporte->vaciar()) {
        if (errno != EAGAIN) {
            terminar(k);
            return;
        }
        lleno = true;
    }
    if (!lleno) pasar_a_drenaje(e, k, primera);
}

// Whether the request is a HEAD: read off its request line, or off what has
// come of it when the head was refused before it was whole.
bool pide_head(const Conexion& k) {
    std::string_view linea = k.s.enc.linea;
    if (linea.empty()) {
        linea = k.s.entrada;
        linea.remove_prefix(std::min(linea.find_first_not_of("\r\n"), linea.size()));
    }
    return linea_de_head(linea);
}

// Interim answer so a client that asked first sends its body.
void pedir_cuerpo(Conexion& k) {
    static constexpr char kContinuar[] = "HTTP/1.1 100 Continue\r\n\r\n";
    constexpr size_t largo = sizeof kContinuar - 1;
    ssize_t n;
    do n = k.transporte->enviar(kContinuar, largo, false);
    while (n < 0 && errno == EINTR);
    k.s.escrita = true;
    // A fresh socket's buffer always takes 25 bytes; if not, the client is gone.
    if (n != static_cast<ssize_t>(largo)) {
        terminar(k);
        return;
    }
    // Answers go out with their close; this one must leave now, since the
    // client waits for it before it goes on.
    k.transporte->empujar();
}

// A body holds against the budget what of it has arrived, never what it
// declares: a client that says much and sends little holds little.
void contar_cuerpo(Entorno& e, Conexion& k) {
    const Solicitud& s = k.s;
    size_t llegado = s.entrada.size() > s.enc.largo_cabecera ? s.entrada.size() - s.enc.largo_cabecera : 0;
    retener(*e.admision, k.cuenta, k.cuenta.respuesta, llegado);
}

// The body is read from now on, what arrives counted in the budget and its
// clock started.
void empezar_cuerpo(Entorno& e, Conexion& k) {
    cambiar(e, k, Etapa::leyendo_cuerpo);
    k.s.cuerpo_desde = k.actividad = e.ahora;
    en_curso(*e.admision, k.cuenta);
    contar_cuerpo(e, k);
    if (k.s.enc.espera_continuar && !seguir_cuerpo(&k.s.enc, &k.s.entrada, limites_de(e))) pedir_cuerpo(k);
}

// Waits, unwatched, until memory drains (reanudar_cuerpo), at most
// server.tiempo.espera.
void aparcar_cuerpo(Entorno& e, Conexion& k) {
    cambiar(e, k, Etapa::sin_memoria);
    k.s.aparcada = e.ahora;
    e.admision->por_cuerpo.push_back({k.fd, k.id});
}

// What the connection may do after the answer to a whole request: HTTP/1.1
// keeps it unless told to close, HTTP/1.0 only when asked to keep it; the
// last request a connection may carry closes it.
Forma forma_pedida(const Entorno& e, const Conexion& k) {
    const Encuadre& enc = k.s.enc;
    if (k.flujo) return Forma::cierra;  // a stream carries one request; the end of its answer ends it
    if (!e.a->persistente || e.parando || k.atendidas + 1 >= e.a->max_peticiones || enc.pide_cierre)
        return Forma::cierra;
    if (enc.http11) return Forma::sigue;
    return enc.pide_persistencia ? Forma::sigue_10 : Forma::cierra;
}

// A stream's request is framed as HTTP/1.1, its own version is told to the
// library (SERVER_PROTOCOL) and to the access log.
void marcar_http2(std::string* texto, std::string* linea) {
    constexpr std::string_view kComo = " HTTP/1.1";
    size_t fin = texto->find("\r\n");
    if (fin != std::string::npos && fin >= kComo.size() && texto->compare(fin - kComo.size(), kComo.size(), kComo) == 0)
        texto->replace(fin - kComo.size(), kComo.size(), " HTTP/2");
    if (linea->ends_with(kComo)) linea->replace(linea->size() - kComo.size(), kComo.size(), " HTTP/2.0");
}

// The connection preface of HTTP/2 with prior knowledge.
constexpr std::string_view kPrefacio = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class Protocolo { http1, http2, por_ver };

// What a connection's first bytes speak: HTTP/2 when the handshake chose it,
// or, where server.http2.claro allows, when they are the preface.
Protocolo protocolo_de(const Entorno& e, const Conexion& k) {
    if (k.atendidas > 0 || k.flujo) return Protocolo::http1;
    if (k.transporte->h2()) return Protocolo::http2;
    if (!e.a->http2_claro || k.transporte->seguro()) return Protocolo::http1;
    std::string_view llegado = k.s.entrada;
    if (llegado.starts_with(kPrefacio)) return Protocolo::http2;
    return kPrefacio.starts_with(llegado) ? Protocolo::por_ver : Protocolo::http1;
}

// The request is whole: it waits for the loop to route it.
void atender_completa(Entorno& e, Conexion& k) {
    Solicitud& s = k.s;
    s.completa = true;
    s.sobrante = s.entrada.size() > s.enc.largo_cabecera + static_cast<size_t>(s.enc.largo_cuerpo);
    s.texto = pedido_completo(&s.enc, &s.entrada);
    if (k.flujo) marcar_http2(&s.texto, &s.enc.linea);
    s.forma = forma_pedida(e, k);
    // What came after is the next request's, served only on a kept
    // connection; until then it waits unread in the socket.
    if (s.forma != Forma::cierra) k.siguiente = std::move(s.entrada);
    std::string().swap(s.entrada);
    fuera_de_curso(*e.admision, k.cuenta);
    retener(*e.admision, k.cuenta, k.cuenta.respuesta, static_cast<size_t>(s.enc.largo_cuerpo));
    cambiar(e, k, Etapa::en_espera);
    e.completa(k);
}

void avanzar(Entorno& e, Conexion& k) {
    Solicitud& s = k.s;
    const Limites limites = limites_de(e);
    if (k.etapa == Etapa::leyendo_cabecera) {
        s.enc = examinar(s.entrada, s.examinado, limites);
        s.examinado = s.entrada.size();
        if (s.enc.error != 0) {
            responder_con_error(e, k, s.enc.error);
            return;
        }
        if (!s.enc.cabecera_completa) return;
        // A body that came whole with its head is in memory already.
        bool falta_cuerpo = (s.enc.troceado || s.enc.largo_cuerpo > 0) && !seguir_cuerpo(&s.enc, &s.entrada, limites);
        // With others waiting it joins them, and may still begin in this
        // pass (reanudar_cuerpos).
        if (falta_cuerpo && (!e.admision->por_cuerpo.empty() || !cabe_cuerpo(*e.admision, k.cuenta))) {
            aparcar_cuerpo(e, k);
            return;
        }
        empezar_cuerpo(e, k);
        if (k.etapa == Etapa::terminada) return;
    }
    if (k.etapa == Etapa::leyendo_cuerpo && seguir_cuerpo(&s.enc, &s.entrada, limites)) {
        if (s.enc.error != 0) responder_con_error(e, k, s.enc.error);
        else atender_completa(e, k);
    }
}

}  // namespace

Conexion* buscar(Entorno& e, const Turno& t, Etapa etapa) {
    auto it = e.conexiones->find(t.fd);
    if (it == e.conexiones->end() || it->second->id != t.id || it->second->etapa != etapa) return nullptr;
    return it->second.get();
}

void marcar(Entorno& e, Conexion& k) {
    if (k.marcada) return;
    k.marcada = true;
    e.por_vigilar.push_back({k.fd, k.id});
}

void cambiar(Entorno& e, Conexion& k, Etapa etapa) {
    k.etapa = etapa;
    if (etapa != Etapa::terminada) marcar(e, k);
}

void terminar(Conexion& k) { k.etapa = Etapa::terminada; }

uint32_t interes(const Conexion& k) {
    switch (k.etapa) {
        case Etapa::leyendo_cabecera:
            // A TLS handshake may have to wait for room to write.
            return EPOLLIN | EPOLLRDHUP | (k.transporte->quiere_escribir() ? uint32_t{EPOLLOUT} : 0);
        case Etapa::leyendo_cuerpo:
        case Etapa::drenando: return EPOLLIN | EPOLLRDHUP;
        case Etapa::escribiendo: return EPOLLOUT;
        // While a process holds its request the connection is left out of
        // the set: a client that closed its side would otherwise wake the
        // loop on every pass.  While queued, a client that leaves takes its
        // request out of the queue (a client may not close its side before
        // a process holds its request).
        case Etapa::en_espera: return k.s.en_cola ? uint32_t{EPOLLRDHUP} : 0;
        case Etapa::h2: return k.interes_h2;
        case Etapa::sin_memoria:
        case Etapa::terminada: break;
    }
    return 0;
}

void vigilar_marcadas(Entorno& e) {
    for (const Turno& t : e.por_vigilar) {
        auto it = e.conexiones->find(t.fd);
        if (it == e.conexiones->end() || it->second->id != t.id) continue;
        Conexion& k = *it->second;
        k.marcada = false;
        if (k.etapa == Etapa::terminada) continue;
        uint32_t eventos = interes(k);
        if (k.flujo) {
            k.transporte->vigilar_propio(eventos);
            k.eventos = eventos;
            continue;
        }
        if (eventos == 0) {
            if (k.vigilada) epoll_ctl(e.epoll, EPOLL_CTL_DEL, k.fd, nullptr);
            k.vigilada = false;
            continue;
        }
        if (k.vigilada && k.eventos == eventos) continue;
        epoll_event ev{};
        ev.events = eventos;
        ev.data.u64 = etiqueta(k.fd, k.id);
        if (epoll_ctl(e.epoll, k.vigilada ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, k.fd, &ev) == 0) {
            k.vigilada = true;
            k.eventos = eventos;
            continue;
        }
        if (k.etapa != Etapa::en_espera) {
            terminar(k);
        } else if (k.vigilada) {
            epoll_ctl(e.epoll, EPOLL_CTL_DEL, k.fd, nullptr);
            k.vigilada = false;
        }
    }
    e.por_vigilar.clear();
}

bool vigilar(int epoll, int fd, uint32_t eventos, int op) {
    epoll_event ev{};
    ev.events = eventos;
    ev.data.u64 = static_cast<uint32_t>(fd);  // no id beside it
    return epoll_ctl(epoll, op, fd, &ev) == 0;
}

void soltar_salida(Entorno& e, Conexion& k) {
    Solicitud& s = k.s;
    std::string().swap(s.salida);
    // The loop's own memory file stays for the next answer.
    if (s.prestado) util_soltar_archivo(s.archivo);
    else if (s.archivo >= 0 && s.archivo != e.c->memoria) close(s.archivo);
    s.archivo = -1;
    s.prestado = false;
    retener(*e.admision, k.cuenta, 0, k.cuenta.cuerpo);
}

void soltar_pedido(Entorno& e, Conexion& k) {
    std::string().swap(k.s.texto);
    fuera_de_curso(*e.admision, k.cuenta);
    retener(*e.admision, k.cuenta, k.cuenta.respuesta, 0);
}

// The answer is out and the connection stays: a new request record, with
// what the client sent after the last request as its start.  That goes on
// in the loop's next step, not here, so a long run of pipelined requests
// never nests calls.
void seguir_conexion(Entorno& e, Conexion& k) {
    soltar_salida(e, k);
    soltar_pedido(e, k);
    // Answers go out corked; on a kept connection the end of one must not
    // wait for the next.
    if (k.atendidas == 0) k.transporte->empujar();
    ++k.atendidas;
    std::string resto = std::exchange(k.siguiente, {});
    k.s = Solicitud{};
    k.s.entrada = std::move(resto);
    k.s.inicio = k.actividad = e.ahora;
    k.transporte->nueva_respuesta();
    cambiar(e, k, Etapa::leyendo_cabecera);
    if (!k.s.entrada.empty() || k.transporte->pendiente()) e.por_seguir.push_back({k.fd, k.id});
}

void pasar_a_drenaje(Entorno& e, Conexion& k, bool de_inmediato) {
    Solicitud& s = k.s;
    if (s.forma != Forma::cierra && !e.parando && k.generacion == e.generacion) {
        seguir_conexion(e, k);
        return;
    }
    soltar_salida(e, k);
    std::string().swap(s.entrada);
    std::string().swap(k.siguiente);
    // Answered in the pass its request arrived, with nothing unread: the
    // close cannot turn into a reset, so no drain is needed.
    if (de_inmediato && s.completa && !s.sobrante && (s.agotada || k.transporte->nada_por_leer())) {
        terminar(k);
        return;
    }
    // Our side is done; the client sees the end of the answer at once.
    if (!k.transporte->cerrar_escritura()) {
        terminar(k);
        return;
    }
    cambiar(e, k, Etapa::drenando);
    k.actividad = e.ahora;
}

void empezar_a_escribir(Entorno& e, Conexion& k, std::string salida, int archivo, off_t hasta, size_t contado,
                        off_t desde, bool prestado) {
    Solicitud& s = k.s;
    // A large body leaves uncorked: held partial segments would only slow
    // its stream, and its close gains nothing from riding the last one.
    if (archivo >= 0 && hasta - desde > kCuerpoGrande) k.transporte->empujar();
    s.salida = std::move(salida);
    s.enviado = 0;
    s.archivo = archivo;
    s.prestado = prestado;
    s.desde = archivo >= 0 ? desde : 0;
    s.hasta = archivo >= 0 ? hasta : 0;
    retener(*e.admision, k.cuenta, contado, k.cuenta.cuerpo);
    s.listo = e.ahora;
    if (s.salida.empty() && s.hasta <= s.desde) {
        terminar(k);
        return;
    }
    cambiar(e, k, Etapa::escribiendo);
    k.actividad = e.ahora;
    escribir(e, k, true);
}

int memoria_del_bucle(Entorno& e) {
    if (e.c->memoria < 0) e.c->memoria = memfd_create("respuesta", MFD_CLOEXEC);
    return e.c->memoria;
}

void responder_con_error(Entorno& e, Conexion& k, int estado, int reintento) {
    soltar_pedido(e, k);
    memoria_del_bucle(e);
    int bytes = 0;
    // Only refusals of a whole, well-framed request keep the connection.
    if (!k.s.completa || (estado != 403 && estado != 405 && estado != 429 && estado != 501))
        k.s.forma = Forma::cierra;
    std::string salida = responder_error(*e.c, estado, &bytes, reintento, pide_head(k), k.s.forma, k.hsts);
    responder_texto(e, k, Via::anfitrion, estado, bytes, std::move(salida));
}

void anotar(Entorno& e, const Conexion& k, Via via, int estado, long bytes) {
    registrar_acceso(e.c->log, e.a->formato_log, k.cliente, {k.s.enc.linea, k.s.enc.referente, k.s.enc.agente, estado, bytes});
    contar_peticion(via, estado, bytes, e.ahora - k.s.inicio);
    ++g_contadores.por_protocolo[k.flujo ? 1 : 0];
}

void responder_texto(Entorno& e, Conexion& k, Via via, int estado, long bytes, std::string salida) {
    anotar(e, k, via, estado, bytes);
    size_t contado = salida.size();
    empezar_a_escribir(e, k, std::move(salida), -1, 0, contado);
}

void leer(Entorno& e, Conexion& k) {
    Solicitud& s = k.s;
    // Others may have filled the room since this body last read.
    if (k.etapa == Etapa::leyendo_cuerpo && !sigue_cuerpo(*e.admision, k.cuenta)) {
        aparcar_cuerpo(e, k);
        return;
    }
    char bloque[kBloque];
    bool fin_de_entrada = false;
    size_t descartado = 0;
    for (;;) {
        ssize_t n = k.transporte->recibir(bloque, sizeof bloque);
        if (n > 0) {
            if (k.etapa == Etapa::drenando) {
                // Discarded; the drain deadline is not moved, and one pass
                // reads a bounded amount so others get their turn.
                descartado += static_cast<size_t>(n);
                if (descartado >= kDescarteMaximo) break;
                continue;
            }
            k.actividad = e.ahora;
            ++e.lecturas;
            // On a kept connection the head's deadline starts with its first byte.
            if (s.entrada.empty() && k.atendidas > 0) s.inicio = e.ahora;
            s.entrada.append(bloque, static_cast<size_t>(n));
            // A short read took all the client had sent: no second read to
            // learn that it would block.
            s.agotada = static_cast<size_t>(n) < sizeof bloque && k.transporte->corta_es_todo();
            // Past the head limit there is nothing more to learn from reading.
            if (k.etapa == Etapa::leyendo_cabecera && s.entrada.size() > e.a->max_cabecera) break;
            if (k.etapa == Etapa::leyendo_cuerpo) {
                if (seguir_cuerpo(&s.enc, &s.entrada, limites_de(e))) break;
                contar_cuerpo(e, k);
                // The rest stays in the socket until there is room.
                if (!sigue_cuerpo(*e.admision, k.cuenta)) {
                    aparcar_cuerpo(e, k);
                    return;
                }
            }
            if (static_cast<size_t>(n) < sizeof bloque) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            s.agotada = true;
            break;
        }
        if (n == 0) {
            fin_de_entrada = true;
            break;
        }
        terminar(k);
        return;
    }
    if (k.etapa == Etapa::drenando) {
        if (fin_de_entrada) terminar(k);
        return;
    }
    if (k.etapa == Etapa::leyendo_cabecera && k.transporte->quiere_escribir() != ((k.eventos & EPOLLOUT) != 0))
        marcar(e, k);
    // A balancer's header comes before the request.
    if (k.proxy != Proxy::no && !pasar_proxy(e, k)) {
        if (fin_de_entrada) terminar(k);
        return;
    }
    switch (protocolo_de(e, k)) {
        case Protocolo::http2:
            cambiar(e, k, Etapa::h2);  // the loop hands it to its session
            return;
        case Protocolo::por_ver:
            if (fin_de_entrada) terminar(k);
            return;
        case Protocolo::http1: break;
    }
    // A client may close its side once the request is out; the answer still
    // reaches it.  A request cut short by the end of input is never served.
    avanzar(e, k);
    if (fin_de_entrada && (k.etapa == Etapa::leyendo_cabecera || k.etapa == Etapa::leyendo_cuerpo)) terminar(k);
}

void seguir_pendientes(Entorno& e) {
    std::vector<Turno> pendientes;
    pendientes.swap(e.por_seguir);
    for (const Turno& t : pendientes) {
        Conexion* k = buscar(e, t, Etapa::leyendo_cabecera);
        if (k == nullptr) continue;
        if (k->transporte->pendiente()) leer(e, *k);
        else avanzar(e, *k);
    }
}

const conexion& direcciones_de(Conexion& k) {
    if (!k.direcciones) {
        conexion con{};
        util_conexion_socket(k.fd, &con);
        if (k.transporte->seguro()) {
            con.https = 1;
            con.puerto_servidor = puerto_local(k.fd);
        }
        k.direcciones = con;
    }
    return *k.direcciones;
}

bool ociosa(const Conexion& k) {
    return k.etapa == Etapa::leyendo_cabecera && k.atendidas > 0 && k.s.entrada.empty();
}

bool cerrar_ociosa(Entorno& e, const std::string* clave) {
    Tabla& todas = *e.conexiones;
    auto vieja = todas.end();
    for (auto it = todas.begin(); it != todas.end(); ++it) {
        const Conexion& k = *it->second;
        if (!ociosa(k) || (clave != nullptr && k.cuenta.clave != *clave)) continue;
        // One pass may serve several, all at its one clock reading: then
        // the one accepted first.
        const Conexion* v = vieja == todas.end() ? nullptr : vieja->second.get();
        if (v == nullptr || k.actividad < v->actividad || (k.actividad == v->actividad && k.id < v->id)) vieja = it;
    }
    if (vieja == todas.end()) return false;
    cerrar_conexion(e, vieja);
    return true;
}

Tabla::iterator cerrar_conexion(Entorno& e, Tabla::iterator it) {
    Conexion& k = *it->second;
    soltar_salida(e, k);
    soltar_pedido(e, k);
    despedir(*e.admision, k.cuenta);
    k.sesion.reset();
    k.transporte.reset();  // a TLS close_notify goes out before the close
    if (k.flujo) --e.flujos;
    else close(it->first);  // also leaves the epoll set
    return e.conexiones->erase(it);
}

void reanudar_cuerpo(Entorno& e, Conexion& k) {
    marcar(e, k);
    if (k.cuenta.en_curso) {
        // The server's wait, not the client's: the body's clocks skip it.
        k.s.cuerpo_desde += e.ahora - k.s.aparcada;
        k.actividad = e.ahora;
        cambiar(e, k, Etapa::leyendo_cuerpo);
        k.s.aparcada = {};
        return;
    }
    k.s.aparcada = {};
    empezar_cuerpo(e, k);
    if (k.etapa != Etapa::terminada) avanzar(e, k);
}

void al_evento(Entorno& e, Conexion& k, uint32_t eventos) {
    switch (k.etapa) {
        case Etapa::leyendo_cabecera:
        case Etapa::leyendo_cuerpo:
        case Etapa::drenando: leer(e, k); break;
        case Etapa::escribiendo:
            if (eventos & (EPOLLERR | EPOLLHUP)) terminar(k);
            else escribir(e, k);
            break;
        case Etapa::en_espera:
            // Watched only while queued for a process: the client left.
            // Only its side ended, its request may be in a process's hands
            // already, in the supervisor of several loops: that one says.
            if (!(eventos & (EPOLLHUP | EPOLLERR)) && e.retirar) {
                e.retirar(k);
                k.s.en_cola = false;
                marcar(e, k);
            } else if (eventos & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                terminar(k);
            }
            break;
        case Etapa::h2:  // its session's (http2.h)
        case Etapa::sin_memoria:
        case Etapa::terminada: break;
    }
}

bool pasar_proxy(Entorno& e, Conexion& k) {
    Solicitud& s = k.s;
    if (k.proxy == Proxy::prohibida) {
        // Anyone could write a header: only a balancer's is believed.
        if (parece_proxy(s.entrada)) {
            cortar(e, k, "PROXY header from an address not in server.proxy.desde");
            return false;
        }
        if (s.entrada.size() >= kFirmaV2.size()) k.proxy = Proxy::no;
        return true;
    }
    if (k.proxy != Proxy::debida) return true;
    CabeceraProxy c = leer_proxy(s.entrada);
    if (c.estado == CabeceraProxy::Estado::incompleta) return false;
    if (c.estado == CabeceraProxy::Estado::mala) {
        cortar(e, k, parece_proxy(s.entrada) ? "malformed PROXY header" : "no PROXY header from a trusted balancer");
        return false;
    }
    s.entrada.erase(0, c.largo);
    s.examinado = 0;
    // A balancer's own connection (a health check) stays the balancer's.
    if (c.local) {
        k.proxy = Proxy::no;
        return true;
    }
    sockaddr_storage d;
    if (!direccion_de(c.cliente, &d)) {
        cortar(e, k, "malformed PROXY header");
        return false;
    }
    k.proxy = Proxy::leida;
    k.cliente = c.cliente;
    k.puerto_cliente = c.puerto;
    // The balancer's slot goes, the client's is taken: the client's own
    // share of connections holds, and over it the client is refused.
    // As at the accept, an idle kept connection of that client makes room:
    // a balancer keeps its idle connections to reuse them.
    Cuenta propia;
    const std::string clave = clave_de_cliente(d, c.cliente);
    Admitida admitida = admitir(*e.admision, clave, k.id, &propia);
    if (admitida == Admitida::por_direccion && cerrar_ociosa(e, &clave))
        admitida = admitir(*e.admision, clave, k.id, &propia);
    if (admitida != Admitida::si) {
        ++(admitida == Admitida::sin_sitio ? g_contadores.rechazos_por_tabla : g_contadores.rechazos_por_direccion);
        responder_con_error(e, k, 503, kReintentoOcupado);
        return false;
    }
    // The connection's place among the server's stays with it.
    propia.plaza = std::exchange(k.cuenta.plaza, false);
    despedir(*e.admision, k.cuenta);
    k.cuenta = std::move(propia);
    return true;
}

void proxy_vencido(Entorno& e, Conexion& k) { cortar(e, k, "no whole PROXY header within server.tiempo.espera"); }

void cliente_de_proxy(const Conexion& k, conexion* con) {
    if (k.proxy != Proxy::leida) return;
    snprintf(con->cliente, sizeof con->cliente, "%s", k.cliente.c_str());
    con->puerto_cliente = k.puerto_cliente;
}

}  // namespace zs
