// The connection loop: one epoll set, one state machine per connection, one
// clock reading per pass.  Requests are read side by side; each complete one
// is answered by the loop's own library instance (static files, the
// not-found page) or handed to a worker or module process, and answers go
// out at each client's pace, from memory, a memory file or the file itself.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <set>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio_ext.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

#include "recarga.h"
#include "servidor.h"

namespace zs {
namespace {

using std::chrono::seconds;

// A finished answer waits this long for the client to stop sending, so
// unread request bytes do not turn the close into a reset that loses it.
constexpr auto kDrenaje = seconds(2);
// At a stop, answers still going out get this long to finish.
constexpr auto kGraciaAlParar = seconds(5);
// Out of descriptors with nothing of ours to close, accepting is tried again
// this often: the shortage may be another process's, or pass.
constexpr auto kReintentoAceptar = seconds(1);
// A process that dies this soon after its start is started again only after
// this pause, so one that cannot start does not spin the loop.
constexpr auto kPausaReinicio = seconds(1);
// Seconds a client told 503 is asked to wait.
constexpr int kReintentoOcupado = 1;
// ...and one told 429: a module request is allowed again within a second.
constexpr int kReintentoModulos = 1;
constexpr int kPasoMs = 250;
// Once server.tiempo.espera has passed since its head, a body must keep
// coming at least this fast (bytes a second, counted from the end of that
// wait), so a client sending a byte now and then cannot hold a connection for
// as long as it likes.
constexpr long kVelocidadMinima = 500;
constexpr size_t kLoteTraza = 64 * 1024;
constexpr size_t kBloque = 64 * 1024;
constexpr size_t kDescarteMaximo = 1024 * 1024;

// sin_memoria: the head is whole, and the body (or the rest of it) waits to be
// read until memory drains.  en_espera: the request is whole and waits for
// memory to drain, for a free process, or for the process that holds it.
enum class Estado { leyendo_cabecera, sin_memoria, leyendo_cuerpo, en_espera, escribiendo, drenando, terminada };

// What one client address holds at once.  Kept while any of its connections
// is open.
struct Cliente {
    int conexiones = 0;
    size_t respuestas = 0;        // bytes of its answers held, not yet sent
    size_t cuerpos = 0;           // bytes of its request bodies held
    std::set<uint64_t> en_curso;  // its bodies being read, by connection id: the oldest first
};

struct Conexion {
    int fd = -1;
    uint64_t id = 0;              // tells a reused descriptor from the connection a process answers
    Estado estado = Estado::leyendo_cabecera;
    bool vigilada = false;        // in the epoll set...
    uint32_t eventos = 0;         // ...for these events
    bool agotada = false;         // the last read took all the client had sent
    bool sobrante = false;        // bytes past the request arrived with it
    bool escrita = false;         // something was sent already (100 Continue)
    bool completa = false;        // the whole request has arrived
    std::string cliente;
    std::string clave;            // the address its figures are kept under: an IPv6 client by its /64
    Cliente* quien = nullptr;     // borrowed from Bucle::clientes, which keeps it while this is open
    std::string entrada;
    size_t examinado = 0;  // bytes of entrada already searched for the head's end
    Encuadre enc;
    std::string texto;            // the whole request, rebuilt, until it is handed over
    // The answer: `salida` first, then bytes desde..hasta of `archivo`.
    std::string salida;
    size_t enviado = 0;
    int archivo = -1;
    bool prestado = false;        // `archivo` is lent by the library: given back, not closed
    off_t desde = 0;
    off_t hasta = 0;
    size_t contado = 0;           // bytes of it counted against server.max.memoria
    size_t reservado = 0;         // bytes of the request's body counted there, until it is handed over
    bool en_curso = false;        // its body is being read, or waits with part of it read
    Reloj::time_point aparcada;   // when it began to wait for memory; {}: it does not
    Reloj::time_point inicio;
    Reloj::time_point cuerpo_desde;  // when the head was whole
    Reloj::time_point actividad;
    Reloj::time_point listo;      // when the answer was ready
};

// Module requests left to one client address: refilled at
// server.limite.modulos a second, up to that many at once.
struct Cubeta {
    double fichas;
    Reloj::time_point cuando;
};

// A request waiting for a process: its connection, by descriptor and id.
struct Turno {
    int fd;
    uint64_t id;
};

struct Bucle {
    Bucle(Contexto& contexto, Ajustes& ajustes, std::vector<Proceso>& p) : c(contexto), a(ajustes), procesos(p) {}
    // A reload puts the new settings in place of these; the memory file is
    // replaced when a slow client keeps one.
    Contexto& c;
    Ajustes& a;
    std::vector<Proceso>& procesos;
    // Processes of replaced settings that finish what they hold, then end.
    std::vector<Proceso> retirados;
    int epoll = -1;
    int escucha = -1;
    bool escucha_en_pausa = false;
    bool sin_descriptores = false;  // paused by EMFILE: wait until one closes
    bool parando = false;
    Reloj::time_point reintento;    // ...or until this time
    Reloj::time_point ahora;
    std::unordered_map<int, std::unique_ptr<Conexion>> conexiones;
    uint64_t siguiente_id = 1;
    // Each address counts up to its share only: what it holds past that
    // (answers already on their way when it got there, its oldest body)
    // stalls nobody else.
    size_t memoria = 0;             // bytes of answers held, not yet sent
    size_t ocupada = 0;             // ...and of request bodies held or being read
    std::set<uint64_t> en_curso;    // bodies being read, by connection id: the oldest first
    std::deque<Turno> por_cuerpo;   // heads whose body waits for memory
    std::deque<Turno> por_memoria;  // whole requests not yet handed to the library
    std::deque<Turno> cola_cgi;
    std::vector<std::deque<Turno>> cola_modulo;
    std::vector<pid_t> por_recoger;  // ended processes not yet waited for
    std::unordered_map<std::string, Cliente> clientes;  // by Conexion::clave
    std::unordered_map<std::string, Cubeta> cubetas;   // module requests by client address
    Reloj::time_point barrido_cubetas;
    FILE* captura = nullptr;        // memory stream the parse traces into
    char* captura_texto = nullptr;
    size_t captura_largo = 0;
    Reloj::time_point traza_desde;  // when the oldest unwritten trace line was added
};

bool vigilar(Bucle& b, int fd, uint32_t eventos, int op) {
    epoll_event ev{};
    ev.events = eventos;
    ev.data.fd = fd;
    return epoll_ctl(b.epoll, op, fd, &ev) == 0;
}

bool seguir(Bucle& b, Conexion& k, uint32_t eventos) {
    if (k.vigilada && k.eventos == eventos) return true;
    if (!vigilar(b, k.fd, eventos, k.vigilada ? EPOLL_CTL_MOD : EPOLL_CTL_ADD)) return false;
    k.vigilada = true;
    k.eventos = eventos;
    return true;
}

// While a process holds its request the connection is left out of the set:
// a client that closed its side would otherwise wake the loop on every pass.
void apartar(Bucle& b, Conexion& k) {
    if (k.vigilada) epoll_ctl(b.epoll, EPOLL_CTL_DEL, k.fd, nullptr);
    k.vigilada = false;
}

void terminar(Conexion& k) { k.estado = Estado::terminada; }

// The bytes `k` holds become `respuesta` of its answer and `cuerpo` of its
// request; its address's figures and the totals follow.
void retener(Bucle& b, Conexion& k, size_t respuesta, size_t cuerpo) {
    Cliente& q = *k.quien;
    const size_t tope = b.a.max_memoria_ip;
    b.memoria -= std::min(q.respuestas, tope);
    b.ocupada -= std::min(q.respuestas + q.cuerpos, tope);
    q.respuestas = q.respuestas - k.contado + respuesta;
    q.cuerpos = q.cuerpos - k.reservado + cuerpo;
    k.contado = respuesta;
    k.reservado = cuerpo;
    b.memoria += std::min(q.respuestas, tope);
    b.ocupada += std::min(q.respuestas + q.cuerpos, tope);
}

// The totals again, after a reload changed the share.
void recontar(Bucle& b) {
    b.memoria = b.ocupada = 0;
    for (const auto& [clave, q] : b.clientes) {
        b.memoria += std::min(q.respuestas, b.a.max_memoria_ip);
        b.ocupada += std::min(q.respuestas + q.cuerpos, b.a.max_memoria_ip);
    }
}

// The body is read no more: finished, answered or dropped.
void fuera_de_curso(Bucle& b, Conexion& k) {
    if (!k.en_curso) return;
    b.en_curso.erase(k.id);
    k.quien->en_curso.erase(k.id);
    k.en_curso = false;
}

void soltar_salida(Bucle& b, Conexion& k) {
    std::string().swap(k.salida);
    // The loop's own memory file stays for the next answer.
    if (k.prestado) util_soltar_archivo(k.archivo);
    else if (k.archivo >= 0 && k.archivo != b.c.memoria) close(k.archivo);
    k.archivo = -1;
    k.prestado = false;
    retener(b, k, 0, k.reservado);
}

// The request text and its body's share of memory, once it is handed over
// or no longer needed.
void soltar_pedido(Bucle& b, Conexion& k) {
    std::string().swap(k.texto);
    fuera_de_curso(b, k);
    retener(b, k, k.contado, 0);
}

void pasar_a_drenaje(Bucle& b, Conexion& k, bool de_inmediato = false) {
    soltar_salida(b, k);
    std::string().swap(k.entrada);
    // Answered in the pass its request arrived, with nothing unread: the
    // close cannot turn into a reset, so no drain is needed.
    if (de_inmediato && k.completa && k.agotada && !k.sobrante) {
        terminar(k);
        return;
    }
    // Our side is done; the client sees the end of the answer at once.
    if (shutdown(k.fd, SHUT_WR) != 0 || !seguir(b, k, EPOLLIN | EPOLLRDHUP)) {
        terminar(k);
        return;
    }
    k.estado = Estado::drenando;
    k.actividad = b.ahora;
}

// Sends what the socket takes: returns false when the client is gone.
bool enviar_parte(Bucle& b, Conexion& k, bool* lleno) {
    *lleno = false;
    while (k.enviado < k.salida.size()) {
        ssize_t n = send(k.fd, k.salida.data() + k.enviado, k.salida.size() - k.enviado, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            k.enviado += static_cast<size_t>(n);
            k.actividad = b.ahora;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            *lleno = true;
            return true;
        }
        return false;
    }
    while (k.desde < k.hasta) {
        ssize_t n = sendfile(k.fd, k.archivo, &k.desde, static_cast<size_t>(k.hasta - k.desde));
        if (n > 0) {
            k.actividad = b.ahora;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            *lleno = true;
            return true;
        }
        // 0: the file shrank while being sent; the connection ends here,
        // the client sees a short body.
        return false;
    }
    return true;
}

void escribir(Bucle& b, Conexion& k, bool primera = false) {
    bool lleno = false;
    if (!enviar_parte(b, k, &lleno)) {
        terminar(k);  // the client went away: nothing more to do for it
        return;
    }
    if (!lleno) {
        pasar_a_drenaje(b, k, primera);
        return;
    }
    // Only an answer that would block waits for the socket.
    if (!seguir(b, k, EPOLLOUT)) terminar(k);
}

// `contado` bytes of the answer are held in memory until it is sent; then
// bytes desde..hasta of `archivo`.
void empezar_a_escribir(Bucle& b, Conexion& k, std::string salida, int archivo = -1, off_t hasta = 0,
                        size_t contado = 0, off_t desde = 0, bool prestado = false) {
    k.salida = std::move(salida);
    k.enviado = 0;
    k.archivo = archivo;
    k.prestado = prestado;
    k.desde = archivo >= 0 ? desde : 0;
    k.hasta = archivo >= 0 ? hasta : 0;
    retener(b, k, contado, k.reservado);
    k.listo = b.ahora;
    if (k.salida.empty() && k.hasta <= k.desde) {
        terminar(k);
        return;
    }
    k.estado = Estado::escribiendo;
    k.actividad = b.ahora;
    escribir(b, k, true);
}

int memoria_del_bucle(Bucle& b);

// Whether the request is a HEAD: read off its request line, or off what has
// come of it when the head was refused before it was whole.
bool pide_head(const Conexion& k) {
    std::string_view linea = k.enc.linea;
    if (linea.empty()) {
        linea = k.entrada;
        linea.remove_prefix(std::min(linea.find_first_not_of("\r\n"), linea.size()));
    }
    return linea.starts_with("HEAD ");
}

void responder_con_error(Bucle& b, Conexion& k, int estado, int reintento = 0) {
    soltar_pedido(b, k);
    memoria_del_bucle(b);
    int bytes = 0;
    std::string salida = responder_error(b.c, estado, &bytes, reintento, pide_head(k));
    registrar_acceso(b.c.log, k.cliente, k.enc.linea, estado, bytes);
    size_t contado = salida.size();
    empezar_a_escribir(b, k, std::move(salida), -1, 0, contado);
}

Conexion* buscar(Bucle& b, const Turno& t) {
    auto it = b.conexiones.find(t.fd);
    if (it == b.conexiones.end() || it->second->id != t.id || it->second->estado != Estado::en_espera) return nullptr;
    return it->second.get();
}

// Hands the request to a free process; false when it could not go (the
// process is gone), and the request stays with the loop.
bool entregar(Proceso& p, Conexion& k) {
    int fd = memfd_create("peticion", MFD_CLOEXEC);
    if (fd < 0) return false;
    bool ok = true;
    for (size_t hecho = 0; ok && hecho < k.texto.size();) {
        ssize_t n = write(fd, k.texto.data() + hecho, k.texto.size() - hecho);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) hecho += static_cast<size_t>(n);
    }
    Pedido pedido{k.id, {}};
    // Only the connection itself can tell who the client is.
    util_conexion_socket(k.fd, &pedido.con);
    ok = ok && enviar_con_fd(p.canal, &pedido, sizeof pedido, fd);
    close(fd);
    if (!ok) return false;
    std::string().swap(k.texto);
    p.cliente = k.fd;
    p.id = k.id;
    return true;
}

std::deque<Turno>& cola_de(Bucle& b, const Proceso& p) {
    return p.modulo < 0 ? b.cola_cgi : b.cola_modulo[static_cast<size_t>(p.modulo)];
}

// A free, running process takes the oldest request of its queue.
void dar_trabajo(Bucle& b, Proceso& p) {
    if (p.retirado) return;
    std::deque<Turno>& cola = cola_de(b, p);
    while (p.canal >= 0 && p.cliente < 0 && !cola.empty()) {
        Turno t = cola.front();
        Conexion* k = buscar(b, t);
        if (k == nullptr) {
            cola.pop_front();
            continue;
        }
        // Most likely the process just died: its end is read in this pass,
        // and the request goes to the process started in its place.
        if (!entregar(p, *k)) return;
        apartar(b, *k);
        soltar_pedido(b, *k);
        cola.pop_front();
    }
}

Proceso* libre(Bucle& b, int modulo) {
    for (Proceso& p : b.procesos)
        if (p.modulo == modulo && p.canal >= 0 && p.cliente < 0) return &p;
    return nullptr;
}

// Every module call may hash a password or worse: one client address gets
// server.limite.modulos of them a second, and a burst of as many.
bool cabe_en_limite(Bucle& b, const std::string& cliente) {
    const double tasa = b.a.limite_modulos;
    if (tasa <= 0) return true;
    auto [it, nueva] = b.cubetas.try_emplace(cliente, Cubeta{tasa, b.ahora});
    Cubeta& c = it->second;
    if (!nueva) {
        std::chrono::duration<double> pasado = b.ahora - c.cuando;
        c.fichas = std::min(tasa, c.fichas + pasado.count() * tasa);
        c.cuando = b.ahora;
    }
    if (c.fichas < 1) return false;
    c.fichas -= 1;
    return true;
}

// A full bucket is the same as none; dropping those keeps the table small.
void barrer_cubetas(Bucle& b) {
    if (b.cubetas.empty() || b.ahora - b.barrido_cubetas < seconds(10)) return;
    b.barrido_cubetas = b.ahora;
    const double tasa = b.a.limite_modulos;
    std::erase_if(b.cubetas, [&](const auto& par) {
        std::chrono::duration<double> pasado = b.ahora - par.second.cuando;
        return par.second.fichas + pasado.count() * tasa >= tasa;
    });
}

void encolar(Bucle& b, Conexion& k, int modulo) {
    std::deque<Turno>& cola = modulo < 0 ? b.cola_cgi : b.cola_modulo[static_cast<size_t>(modulo)];
    Proceso* p = libre(b, modulo);
    // The bound is on requests that wait: a free process always takes one.
    if (p == nullptr && cola.size() >= b.a.cgi_cola) {
        responder_con_error(b, k, 503, kReintentoOcupado);
        return;
    }
    cola.push_back({k.fd, k.id});
    if (p != nullptr) dar_trabajo(b, *p);
    if (p != nullptr && p->cliente == k.fd && p->id == k.id) return;
    // While it waits, a client that leaves takes its request out of the
    // queue (seen by its end of input: a client may not close its side
    // before a process holds its request).
    if (!seguir(b, k, EPOLLRDHUP)) apartar(b, k);
}

// The memory file the loop renders into, made anew when a slow client
// kept the last one.
int memoria_del_bucle(Bucle& b) {
    if (b.c.memoria < 0) b.c.memoria = memfd_create("respuesta", MFD_CLOEXEC);
    return b.c.memoria;
}

// Whether an answer of `largo` bytes fits the free send space of the
// client's socket, so the writer can write it there without waiting.
bool cabe_en_el_socket(const Conexion& k, size_t largo) {
    if (largo <= kCabeDirecto) return true;
    int espacio = 0;
    socklen_t l = sizeof espacio;
    // Half the buffer: the kernel counts its own overhead against it.
    return getsockopt(k.fd, SOL_SOCKET, SO_SNDBUF, &espacio, &l) == 0 && largo <= static_cast<size_t>(espacio) / 2;
}

// The library's answer from the loop: written straight to a fresh socket
// when it fits, otherwise rendered into the loop's memory file (reused, never
// truncated) and sent from it; a client that cannot take it at once keeps
// that file.
// With `desde_archivo` a mid-sized static file goes from the file straight
// to the fresh socket, and what it did not take at once follows from the
// file at the client's pace.
void responder_aqui(Bucle& b, Conexion& k, peticion* pet, int camino, bool del_archivo = false) {
    bool directo = false;
    int memoria = memoria_del_bucle(b);
    DesdeArchivo d;
    d.socket = k.escrita ? -1 : k.fd;
    d.umbral = umbral_desde_archivo(b.a.archivo_grande);
    Hecho h = atender(b.c, pet, nullptr, [&](size_t largo) {
        if (!k.escrita && cabe_en_el_socket(k, largo)) {
            directo = true;
            return k.fd;
        }
        memoria = memoria_del_bucle(b);
        if (memoria >= 0 && lseek(memoria, 0, SEEK_SET) != 0) memoria = -1;
        return memoria;
    }, nullptr, camino, del_archivo ? &d : nullptr);
    if (d.fd >= 0) {
        registrar_acceso(b.c.log, k.cliente, k.enc.linea, h.estado, h.bytes);
        if (d.roto || (d.cabeza.empty() && d.desde >= d.hasta)) {
            util_soltar_archivo(d.fd);
            if (d.roto) {
                terminar(k);
                return;
            }
            k.listo = b.ahora;
            pasar_a_drenaje(b, k, true);
            return;
        }
        size_t contado = d.cabeza.size();
        empezar_a_escribir(b, k, std::move(d.cabeza), d.fd, d.hasta, contado, d.desde, true);
        return;
    }
    if (h.estado < 0) {
        responder_con_error(b, k, 500);
        return;
    }
    registrar_acceso(b.c.log, k.cliente, k.enc.linea, h.estado, h.bytes);
    if (directo) {
        k.listo = b.ahora;
        pasar_a_drenaje(b, k, true);
        return;
    }
    off_t largo = lseek(memoria, 0, SEEK_CUR);
    size_t contado = largo > 0 ? static_cast<size_t>(largo) : 0;
    empezar_a_escribir(b, k, {}, memoria, largo > 0 ? largo : 0, contado);
    if (k.archivo == memoria && k.estado != Estado::terminada) b.c.memoria = -1;  // now the client's
}

// The library's parse of a request, with its trace held apart: it joins the
// loop's trace only if the loop answers the request.
peticion* analizar_aparte(Bucle& b, const std::string& texto) {
    if (b.captura == nullptr) return analizar(b.c, texto);
    FILE* traza = stdout;
    fseeko(b.captura, 0, SEEK_SET);
    stdout = b.captura;
    peticion* pet = analizar(b.c, texto);
    fflush(b.captura);
    stdout = traza;
    return pet;
}

void conservar_traza_del_analisis(Bucle& b) {
    if (b.captura != nullptr && b.captura_largo > 0) fwrite(b.captura_texto, 1, b.captura_largo, stdout);
}

// The loop's trace is written in batches of whole requests: when 64 KiB are
// waiting, within 100 ms, and at the end.  Processes forked meanwhile flush
// it first, so nothing is written twice.
void trazar_al_dia(Bucle& b, bool todo) {
    if (!b.c.con_traza) return;
    size_t pendiente = __fpending(stdout);
    if (pendiente == 0) {
        b.traza_desde = {};
        return;
    }
    if (b.traza_desde == Reloj::time_point{}) b.traza_desde = b.ahora;
    if (todo || pendiente >= kLoteTraza || b.ahora - b.traza_desde >= kPlazoRegistro) {
        fflush(stdout);
        b.traza_desde = {};
    }
}

// The way of a whole request: to a module's process, to a CGI worker, or
// answered here (the host streams large files; the library does the rest).
void despachar(Bucle& b, Conexion& k) {
    peticion* pet = analizar_aparte(b, k.texto);
    int modulo = pet != nullptr && !ruta_cortada(pet) ? modulo_de(*b.c.modulos, pet) : -1;
    if (modulo >= 0 && !cabe_en_limite(b, k.clave)) {
        conservar_traza_del_analisis(b);
        liberar_pet(pet);
        responder_con_error(b, k, 429, kReintentoModulos);
        return;
    }
    int camino = pet != nullptr && modulo < 0 && !ruta_cortada(pet) ? camino_de(b.c.param, pet) : UTIL_CAMINO_ERRONEO;
    if (pet != nullptr && !ruta_cortada(pet) && (modulo >= 0 || camino == UTIL_CAMINO_CGI)) {
        // The process that answers parses it again and traces it with the rest.
        liberar_pet(pet);
        if (modulo < 0 && b.a.cgi_prohibido) {
            conservar_traza_del_analisis(b);
            responder_con_error(b, k, 403);
            return;
        }
        encolar(b, k, modulo);
        return;
    }
    conservar_traza_del_analisis(b);
    if (pet == nullptr) {
        responder_con_error(b, k, 500);
        return;
    }
    if (ruta_cortada(pet)) {
        liberar_pet(pet);
        responder_con_error(b, k, 414);
        return;
    }
    soltar_pedido(b, k);
    responder_aqui(b, k, pet, camino, desde_archivo(pet, camino, b.a.archivo_grande));
    liberar_pet(pet);
}

// A whole request goes on while the answers held leave room, in the budget
// and in its address's share.  Bodies do not count here: handing a request
// over frees its body, so the two can never wait for each other.
bool memoria_libre(const Bucle& b, const Conexion& k) {
    return b.memoria < b.a.max_memoria && k.quien->respuestas < b.a.max_memoria_ip;
}

// Bodies share the budget of answers: while the two fill it, or fill the
// share of its address, a body is not begun.
bool cabe_cuerpo(const Bucle& b, const Conexion& k) {
    return b.ocupada < b.a.max_memoria && k.quien->respuestas + k.quien->cuerpos < b.a.max_memoria_ip;
}

// A body begun is read on while there is room; past its address's share
// only the oldest of that address goes on, and past the budget only the
// oldest of all, so bodies read in part can never hold the memory each
// waits for.
bool sigue_cuerpo(const Bucle& b, const Conexion& k) {
    const Cliente& q = *k.quien;
    if (b.ocupada < b.a.max_memoria &&
        (q.respuestas + q.cuerpos < b.a.max_memoria_ip || *q.en_curso.begin() == k.id))
        return true;
    return *b.en_curso.begin() == k.id;
}

// Whole requests waiting for memory go on, oldest first, while it lasts; an
// address past its share lets the others by.
void despachar_esperas(Bucle& b) {
    for (size_t i = 0; i < b.por_memoria.size() && b.memoria < b.a.max_memoria;) {
        Conexion* k = buscar(b, b.por_memoria[i]);
        if (k != nullptr && !memoria_libre(b, *k)) {
            ++i;
            continue;
        }
        b.por_memoria.erase(b.por_memoria.begin() + static_cast<std::ptrdiff_t>(i));
        if (k == nullptr) continue;
        k->aparcada = {};
        k->agotada = false;  // unwatched since: what the client sent meanwhile is unknown
        despachar(b, *k);
    }
}

void atender_completa(Bucle& b, Conexion& k) {
    k.completa = true;
    k.sobrante = k.entrada.size() > k.enc.largo_cabecera + static_cast<size_t>(k.enc.largo_cuerpo);
    k.texto = pedido_completo(&k.enc, &k.entrada);
    // Every answer closes the connection: what came after is not served.
    std::string().swap(k.entrada);
    fuera_de_curso(b, k);
    retener(b, k, k.contado, static_cast<size_t>(k.enc.largo_cuerpo));
    k.estado = Estado::en_espera;
    // With others waiting it joins them, and still goes in this pass if the
    // budget and its address allow (despachar_esperas).
    if (b.por_memoria.empty() && memoria_libre(b, k)) {
        despachar(b, k);
        return;
    }
    apartar(b, k);
    k.aparcada = b.ahora;
    b.por_memoria.push_back({k.fd, k.id});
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

// The answer of a process for the request it held; `cuerpo`, when not -1,
// is a file whose bytes r.desde..r.hasta follow the answer file.
void recibir_respuesta(Bucle& b, Proceso& p, const Respuesta& r, int fd, int cuerpo) {
    Conexion* k = p.cliente >= 0 ? buscar(b, {p.cliente, p.id}) : nullptr;
    p.cliente = -1;
    if (k == nullptr || r.id != k->id) {
        if (fd >= 0) close(fd);
        if (cuerpo >= 0) close(cuerpo);
        return;
    }
    registrar_acceso(b.c.log, k->cliente, k->enc.linea, r.estado, static_cast<long>(r.bytes));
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
    k->agotada = false;  // unwatched since: what the client sent meanwhile is unknown
    if (cuerpo >= 0) empezar_a_escribir(b, *k, std::move(cabeza), cuerpo, r.hasta, largo, r.desde);
    else empezar_a_escribir(b, *k, {}, fd, static_cast<off_t>(largo), largo);
    // A CGI program may have outlasted a deadline: this answer's clock starts
    // when it is ready, not when the pass began.
    k->actividad = Reloj::now();
}

// The process ended (killed, crashed): its one client gets 502, and the
// process is started again at the next pass that may.
void proceso_perdido(Bucle& b, Proceso& p) {
    epoll_ctl(b.epoll, EPOLL_CTL_DEL, p.canal, nullptr);
    close(p.canal);
    p.canal = -1;
    if (p.pid > 0) b.por_recoger.push_back(p.pid);
    p.pid = -1;
    if (p.cliente >= 0) {
        Conexion* k = buscar(b, {p.cliente, p.id});
        p.cliente = -1;
        if (k != nullptr) responder_con_error(b, *k, 502);
    }
    if (p.retirado) {
        fprintf(stderr, "zodere4-server: a process of the replaced settings ended unexpectedly\n");
        return;
    }
    fprintf(stderr, "zodere4-server: %s process ended unexpectedly; starting another\n",
            p.modulo < 0 ? "a CGI worker" : ("the module " + (*b.c.modulos)[static_cast<size_t>(p.modulo)].nombre +
                                              "'s").c_str());
}

void leer_proceso(Bucle& b, Proceso& p) {
    for (;;) {
        Respuesta r{};
        int fd = -1, cuerpo = -1;
        ssize_t n = recibir_con_fd(p.canal, &r, sizeof r, &fd, &cuerpo);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n != static_cast<ssize_t>(sizeof r)) {
            if (fd >= 0) close(fd);
            if (cuerpo >= 0) close(cuerpo);
            proceso_perdido(b, p);
            return;
        }
        recibir_respuesta(b, p, r, fd, cuerpo);
        dar_trabajo(b, p);
    }
}

bool modulo_retirado_vivo(const Bucle& b, int mas_nuevo_que) {
    for (const Proceso& q : b.retirados)
        if (q.modulo > mas_nuevo_que && q.pid > 0) return true;
    return false;
}

// Retired processes end once free: CGI workers at once, modules one at a
// time, newest first, each after the newer one has ended (its app_fin done;
// cuidar_procesos sees the end).
void retirar(Bucle& b) {
    for (Proceso& p : b.retirados) {
        if (p.canal >= 0 && p.cliente < 0 && (p.modulo < 0 || !modulo_retirado_vivo(b, p.modulo))) {
            epoll_ctl(b.epoll, EPOLL_CTL_DEL, p.canal, nullptr);
            close(p.canal);
            p.canal = -1;
        }
    }
    std::erase_if(b.retirados, [](const Proceso& p) { return p.canal < 0 && p.pid <= 0; });
}

// At the end of the loop: what is left of them, the same order, waited for.
void terminar_retirados(Bucle& b) {
    std::sort(b.retirados.begin(), b.retirados.end(),
              [](const Proceso& x, const Proceso& y) { return x.modulo > y.modulo; });
    for (Proceso& p : b.retirados) {
        if (p.canal >= 0) close(p.canal);
        if (p.pid > 0)
            while (waitpid(p.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
    b.retirados.clear();
}

// Ended processes are waited for, and so are the orphans of CGI programs
// the server adopted; those due are started again.  A module's new process
// starts only once the processes of every replaced module ended.
void cuidar_procesos(Bucle& b) {
    recoger_hijos(&b.procesos, &b.por_recoger, &b.retirados);
    bool modulos_viejos = modulo_retirado_vivo(b, -1);
    for (Proceso& p : b.procesos) {
        if (p.canal >= 0 || b.ahora - p.inicio < kPausaReinicio) continue;
        if (p.modulo >= 0 && modulos_viejos) continue;
        if (!lanzar(&p, b.c)) {
            if (p.pid > 0) b.por_recoger.push_back(p.pid);
            p.pid = -1;
            p.inicio = b.ahora;  // tried again after the pause
            continue;
        }
        if (!vigilar(b, p.canal, EPOLLIN, EPOLL_CTL_ADD)) {
            close(p.canal);
            p.canal = -1;
            continue;
        }
        dar_trabajo(b, p);
    }
}

// Interim answer so a client that asked first sends its body.
void pedir_cuerpo(Conexion& k) {
    static constexpr char kContinuar[] = "HTTP/1.1 100 Continue\r\n\r\n";
    constexpr size_t largo = sizeof kContinuar - 1;
    ssize_t n;
    do n = send(k.fd, kContinuar, largo, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    k.escrita = true;
    // A fresh socket's buffer always takes 25 bytes; if not, the client is gone.
    if (n != static_cast<ssize_t>(largo)) {
        terminar(k);
        return;
    }
    // Connections are corked (answers go out with their close): this one
    // must leave now, since the client waits for it before it goes on.
    int no = 0;
    setsockopt(k.fd, IPPROTO_TCP, TCP_CORK, &no, sizeof no);
}

// A body holds against the budget what of it has arrived, never what it
// declares: a client that says much and sends little holds little.
void contar_cuerpo(Bucle& b, Conexion& k) {
    size_t llegado = k.entrada.size() > k.enc.largo_cabecera ? k.entrada.size() - k.enc.largo_cabecera : 0;
    retener(b, k, k.contado, llegado);
}

// The body is read from now on, what arrives counted in the budget and its
// clock started.
void empezar_cuerpo(Bucle& b, Conexion& k, const Limites& limites) {
    k.estado = Estado::leyendo_cuerpo;
    k.cuerpo_desde = k.actividad = b.ahora;
    k.en_curso = true;
    b.en_curso.insert(k.id);
    k.quien->en_curso.insert(k.id);
    contar_cuerpo(b, k);
    if (k.enc.espera_continuar && !seguir_cuerpo(&k.enc, &k.entrada, limites)) pedir_cuerpo(k);
}

// Waits, unwatched, until memory drains (reanudar_cuerpos), at most
// server.tiempo.espera.
void aparcar_cuerpo(Bucle& b, Conexion& k) {
    k.estado = Estado::sin_memoria;
    k.aparcada = b.ahora;
    apartar(b, k);
    b.por_cuerpo.push_back({k.fd, k.id});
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
        // A body that came whole with its head is in memory already.
        bool falta_cuerpo = (k.enc.troceado || k.enc.largo_cuerpo > 0) && !seguir_cuerpo(&k.enc, &k.entrada, limites);
        // With others waiting it joins them, and may still begin in this
        // pass (reanudar_cuerpos).
        if (falta_cuerpo && (!b.por_cuerpo.empty() || !cabe_cuerpo(b, k))) {
            aparcar_cuerpo(b, k);
            return;
        }
        empezar_cuerpo(b, k, limites);
        if (k.estado == Estado::terminada) return;
    }
    if (k.estado == Estado::leyendo_cuerpo && seguir_cuerpo(&k.enc, &k.entrada, limites)) {
        if (k.enc.error != 0) responder_con_error(b, k, k.enc.error);
        else atender_completa(b, k);
    }
}

void leer(Bucle& b, Conexion& k) {
    // Others may have filled the room since this body last read.
    if (k.estado == Estado::leyendo_cuerpo && !sigue_cuerpo(b, k)) {
        aparcar_cuerpo(b, k);
        return;
    }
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
            // A short read took all the client had sent: no second read to
            // learn that it would block.
            k.agotada = static_cast<size_t>(n) < sizeof bloque;
            // Past the head limit there is nothing more to learn from reading.
            if (k.estado == Estado::leyendo_cabecera && k.entrada.size() > b.a.max_cabecera) break;
            if (k.estado == Estado::leyendo_cuerpo) {
                if (seguir_cuerpo(&k.enc, &k.entrada, Limites{b.a.max_cabecera, b.a.max_cuerpo})) break;
                contar_cuerpo(b, k);
                // The rest stays in the socket until there is room.
                if (!sigue_cuerpo(b, k)) {
                    aparcar_cuerpo(b, k);
                    return;
                }
            }
            if (k.agotada) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            k.agotada = true;
            break;
        }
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

// Bodies that waited for memory are read on, oldest first, as the budget
// and their addresses' shares allow.
void reanudar_cuerpos(Bucle& b) {
    for (size_t i = 0; i < b.por_cuerpo.size();) {
        Turno t = b.por_cuerpo[i];
        auto it = b.conexiones.find(t.fd);
        Conexion* k = it != b.conexiones.end() && it->second->id == t.id && it->second->estado == Estado::sin_memoria
                          ? it->second.get() : nullptr;
        if (k != nullptr && !(k->en_curso ? sigue_cuerpo(b, *k) : cabe_cuerpo(b, *k))) {
            ++i;
            continue;
        }
        b.por_cuerpo.erase(b.por_cuerpo.begin() + static_cast<std::ptrdiff_t>(i));
        if (k == nullptr) continue;
        if (!seguir(b, *k, EPOLLIN | EPOLLRDHUP)) {
            terminar(*k);
            continue;
        }
        if (k->en_curso) {
            // The server's wait, not the client's: the body's clocks skip it.
            k->cuerpo_desde += b.ahora - k->aparcada;
            k->actividad = b.ahora;
            k->estado = Estado::leyendo_cuerpo;
            k->aparcada = {};
            continue;
        }
        k->aparcada = {};
        empezar_cuerpo(b, *k, Limites{b.a.max_cabecera, b.a.max_cuerpo});
        if (k->estado != Estado::terminada) avanzar(b, *k);
    }
}

void pausar_escucha(Bucle& b, bool pausa) {
    if (b.escucha < 0 || pausa == b.escucha_en_pausa) return;
    if (vigilar(b, b.escucha, EPOLLIN, pausa ? EPOLL_CTL_DEL : EPOLL_CTL_ADD)) b.escucha_en_pausa = pausa;
}

// Dotted decimal by hand: every connection needs it, and inet_ntop formats
// each byte with sprintf.
std::string texto_ipv4(const in_addr& a) {
    const auto* b = reinterpret_cast<const unsigned char*>(&a.s_addr);
    char texto[16];
    size_t n = 0;
    for (int i = 0; i < 4; ++i) {
        unsigned v = b[i];
        if (v >= 100) texto[n++] = static_cast<char>('0' + v / 100);
        if (v >= 10) texto[n++] = static_cast<char>('0' + v / 10 % 10);
        texto[n++] = static_cast<char>('0' + v % 10);
        if (i < 3) texto[n++] = '.';
    }
    return std::string(texto, n);
}

// The key of a client's figures (connections, module requests, memory): its
// address, but an IPv6 one by its /64, which one holder is given whole.
std::string clave_de_cliente(const sockaddr_storage& d, const std::string& texto) {
    if (d.ss_family != AF_INET6) return texto;
    in6_addr a = reinterpret_cast<const sockaddr_in6&>(d).sin6_addr;
    // An IPv4 client of a dual-stack socket is its own address.
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        in_addr v4;
        memcpy(&v4, a.s6_addr + 12, sizeof v4);
        return texto_ipv4(v4);
    }
    memset(a.s6_addr + 8, 0, 8);
    char red[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a, red, sizeof red);
    return std::string(red) + "/64";
}

std::string texto_cliente(const sockaddr_storage& d) {
    char texto[INET6_ADDRSTRLEN] = "-";
    if (d.ss_family == AF_INET)
        return texto_ipv4(reinterpret_cast<const sockaddr_in&>(d).sin_addr);
    if (d.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(d).sin6_addr, texto, sizeof texto);
    return texto;
}

// One client past its share of connections gets a 503 at once, if its socket
// takes it, and the connection closes: it holds no slot while the others wait.
void rechazar_por_cliente(Bucle& b, int fd) {
    int bytes = 0;
    std::string salida = responder_error(b.c, 503, &bytes, kReintentoOcupado);
    ssize_t n;
    do n = send(fd, salida.data(), salida.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    shutdown(fd, SHUT_WR);
    close(fd);
}

void olvidar_cliente(Bucle& b, const std::string& clave) {
    auto it = b.clientes.find(clave);
    if (it != b.clientes.end() && --it->second.conexiones <= 0) b.clientes.erase(it);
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
        std::string cliente = texto_cliente(dir);
        std::string clave = clave_de_cliente(dir, cliente);
        auto suyas = b.clientes.find(clave);
        if (suyas != b.clientes.end() && suyas->second.conexiones >= b.a.max_conexiones_ip) {
            rechazar_por_cliente(b, fd);
            continue;
        }
        auto nueva = std::make_unique<Conexion>();
        Conexion& k = *nueva;
        k.fd = fd;
        k.id = b.siguiente_id++;
        k.cliente = std::move(cliente);
        k.quien = &b.clientes[clave];
        ++k.quien->conexiones;
        k.clave = std::move(clave);
        k.inicio = k.actividad = b.ahora;
        b.conexiones.emplace(fd, std::move(nueva));
        // The request usually came with the connection: read at once, and
        // watch the socket only if it has not all arrived.
        leer(b, k);
        if ((k.estado == Estado::leyendo_cabecera || k.estado == Estado::leyendo_cuerpo) &&
            !seguir(b, k, EPOLLIN | EPOLLRDHUP))
            terminar(k);
    }
    pausar_escucha(b, true);
}

// Once the wait has passed, a body must keep coming at the least rate.
bool cuerpo_demasiado_lento(const Bucle& b, const Conexion& k) {
    auto pasado = b.ahora - k.cuerpo_desde - seconds(b.a.tiempo_espera);
    if (pasado <= Reloj::duration::zero()) return false;
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(pasado).count();
    size_t recibido = k.entrada.size() > k.enc.largo_cabecera ? k.entrada.size() - k.enc.largo_cabecera : 0;
    return static_cast<long long>(recibido) * 1000 < ms * kVelocidadMinima;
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
                if (b.ahora - k->actividad >= espera || cuerpo_demasiado_lento(b, *k))
                    responder_con_error(b, *k, 408);
                break;
            // Paused by the server, not by the client: told to come back.
            case Estado::sin_memoria:
                if (b.ahora - k->aparcada >= espera) responder_con_error(b, *k, 503, kReintentoOcupado);
                break;
            case Estado::en_espera:
                // Once a process has it, the process's own limits bound it.
                if (k->aparcada != Reloj::time_point{} && b.ahora - k->aparcada >= espera)
                    responder_con_error(b, *k, 503, kReintentoOcupado);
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
            soltar_salida(b, *it->second);
            soltar_pedido(b, *it->second);
            olvidar_cliente(b, it->second->clave);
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
    if (it == b.conexiones.end()) {
        for (Proceso& p : b.procesos)
            if (p.canal == fd) leer_proceso(b, p);
        for (Proceso& p : b.retirados)
            if (p.canal == fd) leer_proceso(b, p);
        return;
    }
    Conexion& k = *it->second;
    switch (k.estado) {
        case Estado::leyendo_cabecera:
        case Estado::leyendo_cuerpo:
        case Estado::drenando: leer(b, k); break;
        case Estado::escribiendo:
            if (eventos & (EPOLLERR | EPOLLHUP)) terminar(k);
            else escribir(b, k);
            break;
        case Estado::en_espera:
            // Watched only while queued for a process: the client left.
            if (eventos & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) terminar(k);
            break;
        case Estado::sin_memoria:
        case Estado::terminada: break;
    }
}

// SIGUSR1: the access log and the trace are opened again at their paths, in
// this process and in every other (they write the trace themselves).
void reabrir(Bucle& b) {
    // What was answered before the signal belongs in the old files.
    vaciar_registro(b.c.log);
    trazar_al_dia(b, true);
    std::string error;
    if (!reabrir_registros(b.a, &b.c.log, &error))
        fprintf(stderr, "zodere4-server: %s; the old file stays in use\n", error.c_str());
    for (const auto* lista : {&b.procesos, &b.retirados})
        for (const Proceso& p : *lista)
            if (p.pid > 0) kill(p.pid, SIGUSR1);
}

// SIGHUP: a settings file that passes every start-up check replaces the
// settings in force for the requests that come next; the processes of the
// old ones finish what they hold.  Any other is refused whole.
void recargar(Bucle& b) {
    Recarga r;
    std::string error;
    if (!preparar_recarga(b.a, b.c.param, &r, &error)) {
        fprintf(stderr, "zodere4-server: reload refused, the settings in force stay: %s\n", error.c_str());
        return;
    }
    if (chdir(r.a.raiz.c_str()) != 0) {
        fprintf(stderr, "zodere4-server: reload refused, the settings in force stay: cannot enter document root %s: %s\n",
                r.a.raiz.c_str(), strerror(errno));
        descartar_recarga(&r);
        return;
    }
    for (const std::string& aviso : r.avisos) fprintf(stderr, "zodere4-server: warning: %s\n", aviso.c_str());
    vaciar_registro(b.c.log);
    trazar_al_dia(b, true);
    if (r.traza >= 0) {
        fflush(stdout);
        dup2(r.traza, 1);
    }
    if (r.log >= 0) {
        if (b.c.log > 2) dup3(r.log, b.c.log, O_CLOEXEC);
        else b.c.log = std::exchange(r.log, -1);
    } else if (r.a.log_accesos.empty() && b.c.log > 2) {
        close(b.c.log);
        b.c.log = 2;
    }

    for (Proceso& p : b.procesos) {
        if (p.canal < 0 && p.pid <= 0) continue;
        p.retirado = true;
        b.retirados.push_back(p);
    }
    // Requests queued for a module go to the module of that name, if any.
    std::vector<std::deque<Turno>> colas(r.modulos.size());
    for (size_t i = 0; i < b.cola_modulo.size(); ++i) {
        const std::string& nombre = (*b.c.modulos)[i].nombre;
        auto igual = std::find_if(r.modulos.begin(), r.modulos.end(), [&](const Modulo& m) { return m.nombre == nombre; });
        if (igual != r.modulos.end()) {
            colas[static_cast<size_t>(igual - r.modulos.begin())] = std::move(b.cola_modulo[i]);
            continue;
        }
        for (const Turno& t : b.cola_modulo[i])
            if (Conexion* k = buscar(b, t)) responder_con_error(b, *k, 503, kReintentoOcupado);
    }
    // This process never calls a module: its copies can go.
    descargar_modulos(b.c.modulos);
    *b.c.modulos = std::move(r.modulos);
    util_borrar(b.c.param);
    util_borrar(b.c.mime);
    b.c.param = r.param;
    b.c.mime = r.mime;
    r.param = r.mime = nullptr;
    b.c.traza = r.a.traza;
    b.a = r.a;
    recontar(b);
    b.cola_modulo = std::move(colas);
    size_t trabajadores = static_cast<size_t>(b.a.cgi_procesos);
    b.procesos.assign(trabajadores + b.c.modulos->size(), Proceso{});
    for (size_t i = 0; i < b.procesos.size(); ++i) {
        b.procesos[i].modulo = i < trabajadores ? -1 : static_cast<int>(i - trabajadores);
        b.procesos[i].inicio = b.ahora - kPausaReinicio;  // started by cuidar_procesos in this pass
    }
    descartar_recarga(&r);
    fprintf(stderr, "zodere4-server: settings reloaded from %s\n", b.a.archivo.c_str());
}

// At a stop: no new connections, no half-read requests; whole requests are
// answered and answers in flight go on.
void empezar_a_parar(Bucle& b) {
    if (b.escucha >= 0) {
        if (!b.escucha_en_pausa) epoll_ctl(b.epoll, EPOLL_CTL_DEL, b.escucha, nullptr);
        close(b.escucha);
        b.escucha = -1;
    }
    for (auto& [fd, k] : b.conexiones)
        if (k->estado == Estado::leyendo_cabecera || k->estado == Estado::sin_memoria ||
            k->estado == Estado::leyendo_cuerpo)
            terminar(*k);
}

}  // namespace

int servir(Contexto& c, Ajustes& a, int escucha, int senal, std::vector<Proceso>* procesos) {
    Bucle b(c, a, *procesos);
    b.ahora = Reloj::now();
    b.cola_modulo.resize(c.modulos->size());
    b.escucha = escucha;
    b.epoll = epoll_create1(EPOLL_CLOEXEC);
    bool ok = b.epoll >= 0 && vigilar(b, escucha, EPOLLIN, EPOLL_CTL_ADD) && vigilar(b, senal, EPOLLIN, EPOLL_CTL_ADD);
    for (Proceso& p : b.procesos) ok = ok && vigilar(b, p.canal, EPOLLIN, EPOLL_CTL_ADD);
    if (!ok) {
        fprintf(stderr, "zodere4-server: epoll: %s\n", strerror(errno));
        if (b.epoll >= 0) close(b.epoll);
        close(escucha);
        if (b.c.memoria >= 0) close(b.c.memoria);
        parar_procesos(procesos);
        return 1;
    }
    if (c.con_traza) b.captura = open_memstream(&b.captura_texto, &b.captura_largo);
    Reloj::time_point limite_parada;
    epoll_event eventos[64];
    bool recarga_pedida = false, reapertura_pedida = false;
    for (;;) {
        // Waiting log lines are due within their deadline.
        int n = epoll_wait(b.epoll, eventos, 64, registro_pendiente() || (b.c.con_traza && __fpending(stdout) > 0) ? 20 : kPasoMs);
        if (n < 0 && errno != EINTR) {
            fprintf(stderr, "zodere4-server: epoll_wait: %s\n", strerror(errno));
            break;
        }
        b.ahora = Reloj::now();
        for (int i = 0; i < n; ++i) {
            int fd = eventos[i].data.fd;
            if (fd == senal) {
                unsigned char llegadas[64];
                bool parar = false;
                for (ssize_t m; (m = read(senal, llegadas, sizeof llegadas)) > 0;)
                    for (ssize_t j = 0; j < m; ++j) {
                        if (llegadas[j] == SIGHUP) recarga_pedida = true;
                        else if (llegadas[j] == SIGUSR1) reapertura_pedida = true;
                        else parar = true;
                    }
                if (parar && !b.parando) {
                    b.parando = true;
                    limite_parada = b.ahora + kGraciaAlParar;
                    empezar_a_parar(b);
                }
            } else if (fd == b.escucha) {
                aceptar(b);
            } else {
                evento(b, fd, eventos[i].events);
            }
        }
        if (reapertura_pedida) reabrir(b);
        if (recarga_pedida && !b.parando) recargar(b);
        reapertura_pedida = recarga_pedida = false;
        retirar(b);
        cuidar_procesos(b);
        revisar_plazos(b);
        barrer_cubetas(b);
        // Answers still going out at a stop get the grace, counted from the
        // stop or from when each was ready, whichever is later.
        if (b.parando && b.ahora >= limite_parada)
            for (auto& [fd, k] : b.conexiones)
                if ((k->estado == Estado::escribiendo || k->estado == Estado::drenando) &&
                    b.ahora - k->listo >= kGraciaAlParar)
                    terminar(*k);
        barrer(b);
        despachar_esperas(b);
        reanudar_cuerpos(b);
        if (registro_vence(Reloj::now())) vaciar_registro(c.log);
        trazar_al_dia(b, false);
        if (b.parando && b.conexiones.empty()) break;
    }
    vaciar_registro(c.log);
    trazar_al_dia(b, true);
    if (b.captura != nullptr) fclose(b.captura);
    free(b.captura_texto);
    if (b.c.memoria >= 0) close(b.c.memoria);
    for (auto& [fd, k] : b.conexiones) {
        soltar_salida(b, *k);
        soltar_pedido(b, *k);
        close(fd);
    }
    b.conexiones.clear();
    if (b.escucha >= 0) close(b.escucha);
    terminar_retirados(b);
    parar_procesos(procesos);
    for (pid_t pid : b.por_recoger)
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    close(b.epoll);
    return 0;
}

}  // namespace zs
