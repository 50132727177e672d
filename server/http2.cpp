// HTTP/2 sessions.  The codec is libnghttp2's; this file feeds it what the
// client's transport reads, writes what it produces, and turns each stream
// into a connection of the loop: its request is handed over as the
// HTTP/1.1 text the framing reads, its answer is read back from the HTTP/1.1
// the writer composes, without the hop-by-hop fields, into HEADERS and DATA.
// One road for every request, whatever the protocol: the library, the
// processes and the host's own answers never learn which one carried it.
#include "http2.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <nghttp2/nghttp2.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "admision.h"
#include "texto.h"

namespace zs {
namespace {

using std::chrono::seconds;

// Answer bytes one stream holds for its DATA frames: what its client's
// windows let go at once, within these bounds; the least is what a client
// that opens no window keeps of the server's memory beyond the answer.
constexpr size_t kTopeMinimo = 16 * 1024;
constexpr size_t kTopeMaximo = 256 * 1024;
// Frames gathered before one write to the socket.
constexpr size_t kTanda = 256 * 1024;
// Bytes read off the socket in one turn, so one client does not hold the loop.
constexpr size_t kLecturaPorTurno = 256 * 1024;
// The connection's receive window: request bodies of several streams at once.
constexpr int32_t kVentanaConexion = 1 << 20;
// Flood limits, a second: streams the client resets, and frames that ask
// work of the server but carry no request (SETTINGS, PING, WINDOW_UPDATE,
// PRIORITY, empty DATA).  Past them the connection ends with
// ENHANCE_YOUR_CALM.
constexpr int kControlPorSegundo = 1000;
// Rounds of woken streams one pass gives a connection.
constexpr int kRondas = 4;

class SesionH2;

// Bytes of an answer between its stream's connection and its DATA frames:
// taken from the front, added at the back, read into without being
// cleared first.
class Cola {
public:
    size_t size() const { return fin_ - inicio_; }
    const char* data() const { return datos_.get() + inicio_; }
    void consumir(size_t n) {
        inicio_ += n;
        if (inicio_ == fin_) inicio_ = fin_ = 0;
    }
    void clear() { inicio_ = fin_ = 0; }
    // Room for `n` more bytes at the back; confirmar says how many came.
    char* espacio(size_t n) {
        if (capacidad_ - fin_ < n) {
            const size_t tiene = size();
            if (tiene + n > capacidad_) {
                const size_t nueva = std::max(tiene + n, 2 * capacidad_);
                auto otros = std::make_unique_for_overwrite<char[]>(nueva);
                if (tiene > 0) memcpy(otros.get(), data(), tiene);
                datos_ = std::move(otros);
                capacidad_ = nueva;
            } else if (tiene > 0) {
                memmove(datos_.get(), data(), tiene);
            }
            inicio_ = 0;
            fin_ = tiene;
        }
        return datos_.get() + fin_;
    }
    void confirmar(size_t n) { fin_ += n; }
    void append(std::string_view d) {
        if (d.empty()) return;
        memcpy(espacio(d.size()), d.data(), d.size());
        confirmar(d.size());
    }

private:
    std::unique_ptr<char[]> datos_;
    size_t capacidad_ = 0, inicio_ = 0, fin_ = 0;
};

// A stream, from its HEADERS to its close.
struct Flujo {
    int32_t id = 0;
    Turno conexion{-1, 0};        // its connection in the loop's table; fd -1: none (yet, or any more)
    // The request.
    std::string metodo, ruta, autoridad;
    std::string campos;           // "Name: value\r\n" lines
    std::string galletas;         // cookie fields, joined as one
    size_t tamano_cabecera = 0;   // of the decoded field list, as SETTINGS_MAX_HEADER_LIST_SIZE counts
    bool con_longitud = false;    // content-length given
    bool troceado = false;        // the body goes to the framing as chunks (no content-length)
    bool fin_pedido = false;      // END_STREAM came
    std::string entrada;          // request bytes its connection has not read yet
    size_t por_consumir = 0;      // DATA bytes held, not yet given back to flow control
    // The answer.
    std::string cabeza;           // the HTTP/1.1 head until it is whole
    bool cabeza_lista = false;
    long falta = -1;              // body bytes the content-length still owes; -1: none given
    bool trozos = false;          // the answer is chunked: decoded here
    enum class Trozo { tamano, datos, fin_datos, remolque } trozo = Trozo::tamano;
    std::string linea_trozo;
    long falta_trozo = 0;
    Cola salida;                  // body bytes for DATA frames
    bool fin_respuesta = false;
    bool diferido = false;        // the data source waits for bytes
    bool fin_enviado = false;     // the frame with END_STREAM has gone out
    bool cerrado = false;         // nghttp2 has closed the stream

    size_t retenido() const { return salida.size(); }
};

class TransporteFlujo;

class SesionH2 final : public Sesion {
public:
    SesionH2(Entorno& e, Conexion& k) : e_(e), k_(k) {}
    ~SesionH2() override;
    SesionH2(const SesionH2&) = delete;
    SesionH2& operator=(const SesionH2&) = delete;

    bool empezar();
    void al_evento(uint32_t eventos);
    void atender_flujos();
    void revisar();
    void decir_adios(uint32_t error);
    void dejar_flujos();

    Flujo* flujo(int32_t id) {
        auto it = flujos_.find(id);
        return it == flujos_.end() ? nullptr : it->second.get();
    }
    // A stream's connection may go on: it is looked at in the next round.
    void despertar(int32_t id) {
        despiertos_.push_back(id);
        pedir_atencion();
    }
    void pedir_atencion() {
        if (en_lista_) return;
        en_lista_ = true;
        e_.por_atender.push_back({k_.fd, k_.id});
    }
    void fuera_de_lista() { en_lista_ = false; }
    // A turn's worth was read, or TLS holds more: the rest in the next pass.
    bool por_leer() const { return por_leer_; }
    // What the stream may hold for its DATA frames now.
    size_t tope(const Flujo& f) const {
        int32_t ventana = std::min(nghttp2_session_get_stream_remote_window_size(ng_, f.id),
                                   nghttp2_session_get_remote_window_size(ng_));
        return std::clamp(static_cast<size_t>(std::max(ventana, 0)), kTopeMinimo, kTopeMaximo);
    }

    // The stream's connection wrote answer bytes / ended its side / left.
    ssize_t recibir_respuesta(Flujo& f, const char* datos, size_t largo);
    ssize_t leer_archivo(Flujo& f, int archivo, off_t* desde, size_t largo);
    void fin_de_respuesta(Flujo& f);
    void soltar(int32_t id);
    // Bytes of the request its connection read: the window opens by them.
    void consumido(Flujo& f, size_t n);

    // nghttp2's callbacks.
    int al_empezar_cabeceras(const nghttp2_frame* marco);
    int al_campo(const nghttp2_frame* marco, std::string_view nombre, std::string_view valor);
    int al_marco(const nghttp2_frame* marco);
    int al_dato(int32_t id, const uint8_t* datos, size_t largo);
    int al_cerrar(int32_t id);
    int al_enviar(const nghttp2_frame* marco);
    ssize_t leer_cuerpo(int32_t id, size_t largo, uint32_t* banderas);
    int enviar_datos(const nghttp2_frame* marco, const uint8_t* cabecera, size_t largo);

private:
    bool leer_marcos();
    void entregar_nuevos();
    void entregar(Flujo& f);
    void despertar_conexiones();
    bool enviar_marcos();
    void seguir_o_terminar();
    void drenar();
    bool pendiente();
    bool responder_cabeza(Flujo& f, std::string_view c);
    void tomar_cuerpo(Flujo& f, std::string_view datos);
    void descontar(Flujo& f, size_t n);
    void reanudar(Flujo& f);
    void decodificar_trozos(Flujo& f, std::string_view datos);
    void resetear(Flujo& f, uint32_t error);
    void al_dia();
    void contar_control();
    void contar_reseteo();
    void calmar();
    Conexion* conexion_de(const Flujo& f);

    Entorno& e_;
    Conexion& k_;                 // owns this session
    nghttp2_session* ng_ = nullptr;
    std::unordered_map<int32_t, std::unique_ptr<Flujo>> flujos_;
    std::vector<int32_t> nuevos_;     // request heads whole in this read: handed over after it
    std::vector<int32_t> despiertos_;
    bool en_lista_ = false;           // in Entorno::por_atender
    std::string nombres_;             // an answer's field names in lower case, while it is submitted
    std::vector<nghttp2_nv> campos_;  // ...and its fields
    std::string salida_;              // frames the socket has not taken yet
    size_t enviado_ = 0;
    Reloj::time_point progreso_;      // when the socket last took bytes, or had nothing to take
    bool fin_de_entrada_ = false;
    bool por_leer_ = false;
    bool despedida_ = false;          // GOAWAY submitted
    bool calmado_ = false;            // ...for a flood: no stream of it is served any more
    Reloj::time_point segundo_;       // the second the flood counts are for
    int control_ = 0;
    int reseteos_ = 0;
    int ventanas_ = 0;                // WINDOW_UPDATEs the DATA sent has earned, not counted as control
};

// The transport of a stream's connection: it reads the request the session
// rebuilt and writes the answer back into the session.  The session may end
// first; then the stream is gone for it, as a socket reset would be.
class TransporteFlujo final : public Transporte {
public:
    TransporteFlujo(SesionH2* s, int32_t id, bool seguro) : sesion_(s), id_(id), seguro_(seguro) {}
    ~TransporteFlujo() override {
        if (sesion_ != nullptr) sesion_->soltar(id_);
    }
    TransporteFlujo(const TransporteFlujo&) = delete;
    TransporteFlujo& operator=(const TransporteFlujo&) = delete;

    ssize_t recibir(void* datos, size_t largo) override {
        Flujo* f = flujo();
        if (f == nullptr) return 0;
        if (f->entrada.empty()) {
            if (f->fin_pedido) return 0;
            errno = EAGAIN;
            return -1;
        }
        size_t n = std::min(largo, f->entrada.size());
        memcpy(datos, f->entrada.data(), n);
        f->entrada.erase(0, n);
        sesion_->consumido(*f, f->entrada.empty() ? f->por_consumir : std::min(n, f->por_consumir));
        return static_cast<ssize_t>(n);
    }
    ssize_t enviar(const void* datos, size_t largo, bool) override {
        Flujo* f = flujo();
        if (f == nullptr || f->cerrado) {
            errno = EPIPE;
            return -1;
        }
        return sesion_->recibir_respuesta(*f, static_cast<const char*>(datos), largo);
    }
    ssize_t enviar_archivo(int archivo, off_t* desde, size_t largo) override {
        Flujo* f = flujo();
        if (f == nullptr || f->cerrado) {
            errno = EPIPE;
            return -1;
        }
        const size_t tope = sesion_->tope(*f);
        if (f->retenido() >= tope) {
            errno = EAGAIN;
            return -1;
        }
        // Read straight behind what the stream holds, once its head is out.
        size_t pedido = std::min(largo, tope - f->retenido());
        if (f->cabeza_lista && !f->trozos && !f->fin_respuesta) return sesion_->leer_archivo(*f, archivo, desde, pedido);
        char bloque[16 * 1024];
        ssize_t n = pread(archivo, bloque, std::min(pedido, sizeof bloque), *desde);
        if (n <= 0) return n;
        *desde += n;
        return sesion_->recibir_respuesta(*f, bloque, static_cast<size_t>(n));
    }
    bool cerrar_escritura() override {
        Flujo* f = flujo();
        if (f == nullptr || f->cerrado) return false;
        sesion_->fin_de_respuesta(*f);
        return true;
    }
    void empujar() override {}
    bool cabe(size_t) override { return false; }
    int directo() override { return -1; }
    bool seguro() const override { return seguro_; }
    // Whatever the client still sends on the stream is dropped by the
    // session: an answer here never turns into a reset.
    bool nada_por_leer() override { return true; }

    // The events that have come already wake the connection at once; later
    // ones wake it as the session sees them come.
    bool vigilar_propio(uint32_t eventos) override {
        if (sesion_ != nullptr && listos(eventos) != 0) sesion_->despertar(id_);
        return true;
    }
    // Of `eventos`, those that have come.
    uint32_t listos(uint32_t eventos) {
        Flujo* f = flujo();
        if (f == nullptr) return eventos & (EPOLLIN | EPOLLOUT | EPOLLRDHUP);
        uint32_t r = 0;
        if ((eventos & EPOLLIN) && (!f->entrada.empty() || f->fin_pedido)) r |= EPOLLIN;
        if ((eventos & EPOLLOUT) && (f->retenido() < sesion_->tope(*f) || f->cerrado)) r |= EPOLLOUT;
        if ((eventos & EPOLLRDHUP) && f->cerrado) r |= EPOLLRDHUP;
        return r;
    }
    void sin_sesion() { sesion_ = nullptr; }

private:
    Flujo* flujo() { return sesion_ != nullptr ? sesion_->flujo(id_) : nullptr; }

    SesionH2* sesion_;            // null once the session ended
    int32_t id_;
    bool seguro_;
};

SesionH2& sesion_de(Conexion& k) { return static_cast<SesionH2&>(*k.sesion); }

// nghttp2's callbacks, each handed on to its session.
SesionH2& de(void* datos) { return *static_cast<SesionH2*>(datos); }

int cb_empezar_cabeceras(nghttp2_session*, const nghttp2_frame* marco, void* datos) {
    return de(datos).al_empezar_cabeceras(marco);
}
int cb_campo(nghttp2_session*, const nghttp2_frame* marco, const uint8_t* nombre, size_t largo_nombre,
             const uint8_t* valor, size_t largo_valor, uint8_t, void* datos) {
    return de(datos).al_campo(marco, {reinterpret_cast<const char*>(nombre), largo_nombre},
                              {reinterpret_cast<const char*>(valor), largo_valor});
}
int cb_marco(nghttp2_session*, const nghttp2_frame* marco, void* datos) { return de(datos).al_marco(marco); }
int cb_dato(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t largo, void* datos) {
    return de(datos).al_dato(id, d, largo);
}
int cb_cerrar(nghttp2_session*, int32_t id, uint32_t, void* datos) { return de(datos).al_cerrar(id); }
int cb_enviado(nghttp2_session*, const nghttp2_frame* marco, void* datos) { return de(datos).al_enviar(marco); }
ssize_t cb_cuerpo(nghttp2_session*, int32_t id, uint8_t*, size_t largo, uint32_t* banderas, nghttp2_data_source*,
                  void* datos) {
    return de(datos).leer_cuerpo(id, largo, banderas);
}
int cb_datos(nghttp2_session*, nghttp2_frame* marco, const uint8_t* cabecera, size_t largo, nghttp2_data_source*,
             void* datos) {
    return de(datos).enviar_datos(marco, cabecera, largo);
}

// One set of callbacks and options for every session of the process.
struct Codec {
    nghttp2_session_callbacks* llamadas = nullptr;
    nghttp2_option* opciones = nullptr;
    Codec() {
        if (nghttp2_session_callbacks_new(&llamadas) != 0 || nghttp2_option_new(&opciones) != 0) return;
        nghttp2_session_callbacks_set_on_begin_headers_callback(llamadas, cb_empezar_cabeceras);
        nghttp2_session_callbacks_set_on_header_callback(llamadas, cb_campo);
        nghttp2_session_callbacks_set_on_frame_recv_callback(llamadas, cb_marco);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(llamadas, cb_dato);
        nghttp2_session_callbacks_set_on_stream_close_callback(llamadas, cb_cerrar);
        nghttp2_session_callbacks_set_on_frame_send_callback(llamadas, cb_enviado);
        // DATA goes from the stream's bytes straight behind its frame head.
        nghttp2_session_callbacks_set_send_data_callback(llamadas, cb_datos);
        // The window opens as the stream's connection reads its body, not as
        // it arrives: a client cannot make the server hold more than it gave.
        nghttp2_option_set_no_auto_window_update(opciones, 1);
    }
    ~Codec() {
        nghttp2_session_callbacks_del(llamadas);
        nghttp2_option_del(opciones);
    }
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;
};

const Codec& codec() {
    static const Codec c;
    return c;
}

// A key for a stream's connection, free in the table and above every descriptor.
int clave_libre(const Tabla& tabla) {
    static int siguiente = kPrimerFlujo;
    for (;;) {
        int clave = siguiente;
        siguiente = siguiente == std::numeric_limits<int>::max() ? kPrimerFlujo : siguiente + 1;
        if (!tabla.contains(clave)) return clave;
    }
}

// "content-type" as an HTTP/1.1 client would send it: "Content-Type".
void nombre_en_http1(std::string* destino, std::string_view nombre) {
    bool inicio = true;
    for (char c : nombre) {
        destino->push_back(inicio && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        inicio = c == '-';
    }
}

// What a request line may carry: no blanks, no control bytes.
bool sin_blancos(std::string_view t) {
    return std::none_of(t.begin(), t.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
    });
}

// The fields of HTTP/1.1 that mean nothing in HTTP/2 (and may not be sent).
bool salto_a_salto(std::string_view nombre) {
    switch (nombre.size()) {
        case 7: return nombre == "upgrade";
        case 10: return nombre == "connection" || nombre == "keep-alive";
        case 16: return nombre == "proxy-connection";
        default: return false;
    }
}

SesionH2::~SesionH2() {
    if (ng_ != nullptr) nghttp2_session_del(ng_);
}

bool SesionH2::empezar() {
    const Codec& c = codec();
    if (c.llamadas == nullptr || c.opciones == nullptr) return false;
    if (nghttp2_session_server_new2(&ng_, c.llamadas, this, c.opciones) != 0) {
        ng_ = nullptr;
        return false;
    }
    const nghttp2_settings_entry ajustes[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<uint32_t>(e_.a->http2_flujos)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(e_.a->max_cabecera)},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
    };
    if (nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, ajustes, std::size(ajustes)) != 0 ||
        nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kVentanaConexion) != 0)
        return false;
    progreso_ = segundo_ = e_.ahora;
    // The listening socket's cork suits an answer that leaves with its
    // close; frames must leave as they are written, or each waits for the
    // kernel's 200 ms cork timer.
    k_.transporte->empujar();
    // What came with the preface (or before the session) is the first read.
    std::string llegado = std::exchange(k_.s.entrada, {});
    if (!llegado.empty()) {
        ssize_t r = nghttp2_session_mem_recv(ng_, reinterpret_cast<const uint8_t*>(llegado.data()), llegado.size());
        if (r < 0) return false;
        entregar_nuevos();
    }
    return true;
}

Conexion* SesionH2::conexion_de(const Flujo& f) {
    if (f.conexion.fd < 0) return nullptr;
    auto it = e_.conexiones->find(f.conexion.fd);
    if (it == e_.conexiones->end() || it->second->id != f.conexion.id) return nullptr;
    return it->second.get();
}

// The flood counts are for one second at a time.
void SesionH2::al_dia() {
    if (e_.ahora - segundo_ < seconds(1)) return;
    segundo_ = e_.ahora;
    control_ = reseteos_ = 0;
}

void SesionH2::contar_control() {
    al_dia();
    if (++control_ > kControlPorSegundo) calmar();
}

void SesionH2::contar_reseteo() {
    al_dia();
    // A client that opens and resets streams in a loop makes the server
    // start work it never reads; one a second per stream it may have open
    // is more than any real client cancels.
    if (++reseteos_ > e_.a->http2_flujos) calmar();
}

// A flood: GOAWAY with ENHANCE_YOUR_CALM, and nothing more is read.
void SesionH2::calmar() {
    if (nghttp2_session_want_read(ng_) == 0) return;
    if (e_.c->con_traza) printf("http2: %s: too many frames or resets, ENHANCE_YOUR_CALM\n", k_.cliente.c_str());
    nghttp2_session_terminate_session(ng_, NGHTTP2_ENHANCE_YOUR_CALM);
    despedida_ = calmado_ = true;
}

int SesionH2::al_empezar_cabeceras(const nghttp2_frame* marco) {
    if (marco->hd.type != NGHTTP2_HEADERS || marco->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto f = std::make_unique<Flujo>();
    f->id = marco->hd.stream_id;
    flujos_[f->id] = std::move(f);
    return 0;
}

int SesionH2::al_campo(const nghttp2_frame* marco, std::string_view nombre, std::string_view valor) {
    Flujo* f = flujo(marco->hd.stream_id);
    // Trailers are not passed on: the framing has none to take.
    if (f == nullptr || marco->hd.type != NGHTTP2_HEADERS || marco->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    // A header list past server.max.cabecera ends the connection as it
    // comes, never buffered whole (HPACK bombs, CONTINUATION floods).
    f->tamano_cabecera += nombre.size() + valor.size() + 32;
    if (f->tamano_cabecera > e_.a->max_cabecera) {
        calmar();
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (nombre.starts_with(':')) {
        if (nombre == ":method") f->metodo = valor;
        else if (nombre == ":path") f->ruta = valor;
        else if (nombre == ":authority") f->autoridad = valor;
        return 0;
    }
    if (nombre == "host") {
        if (f->autoridad.empty()) f->autoridad = valor;
        return 0;
    }
    // HTTP/2 may split cookies into several fields; HTTP/1.1 has one.
    if (nombre == "cookie") {
        if (!f->galletas.empty()) f->galletas.append("; ");
        f->galletas.append(valor);
        return 0;
    }
    // No interim answer goes back over HTTP/2: the body just comes.
    if (nombre == "expect" || nombre == "te") return 0;
    if (nombre == "content-length") f->con_longitud = true;
    nombre_en_http1(&f->campos, nombre);
    f->campos.append(": ").append(valor).append("\r\n");
    return 0;
}

int SesionH2::al_marco(const nghttp2_frame* marco) {
    const int32_t id = marco->hd.stream_id;
    const bool fin = (marco->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (marco->hd.type) {
        case NGHTTP2_HEADERS: {
            Flujo* f = flujo(id);
            if (f == nullptr) return 0;
            if (marco->headers.cat == NGHTTP2_HCAT_REQUEST) {
                // nghttp2 checked the pseudo-fields are there; what goes into
                // the request line must not change its words.
                if (!sin_blancos(f->metodo) || !sin_blancos(f->ruta) || !sin_blancos(f->autoridad)) {
                    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_PROTOCOL_ERROR);
                    return 0;
                }
                f->troceado = !fin && !f->con_longitud;
                std::string& t = f->entrada;
                t.reserve(f->metodo.size() + f->ruta.size() + f->autoridad.size() + f->campos.size() + 64);
                // CONNECT names an authority, not a path.
                t.append(f->metodo).append(" ").append(f->ruta.empty() ? f->autoridad : f->ruta).append(" HTTP/1.1\r\n");
                if (!f->autoridad.empty()) t.append("Host: ").append(f->autoridad).append("\r\n");
                t.append(f->campos);
                if (!f->galletas.empty()) t.append("Cookie: ").append(f->galletas).append("\r\n");
                if (f->troceado) t.append("Transfer-Encoding: chunked\r\n");
                t.append("\r\n");
                std::string().swap(f->campos);
                std::string().swap(f->galletas);
                nuevos_.push_back(id);
            }
            if (fin) {
                f->fin_pedido = true;
                if (f->troceado) f->entrada.append("0\r\n\r\n");
                despertar(id);
            }
            return 0;
        }
        case NGHTTP2_DATA:
            if (marco->hd.length == 0 && !fin) contar_control();
            if (fin) {
                if (Flujo* f = flujo(id)) {
                    f->fin_pedido = true;
                    if (f->troceado) f->entrada.append("0\r\n\r\n");
                    despertar(id);
                }
            }
            return 0;
        case NGHTTP2_RST_STREAM:
            contar_reseteo();
            return 0;
        case NGHTTP2_SETTINGS:
        case NGHTTP2_PING:
            if (!(marco->hd.flags & NGHTTP2_FLAG_ACK)) contar_control();
            return 0;
        case NGHTTP2_WINDOW_UPDATE:
            // Giving back the window our DATA used is what a reader does:
            // a client that does it frame by frame is not flooding.
            if (ventanas_ > 0) --ventanas_;
            else contar_control();
            return 0;
        case NGHTTP2_PRIORITY:
            contar_control();
            return 0;
        default: return 0;
    }
}

int SesionH2::al_dato(int32_t id, const uint8_t* datos, size_t largo) {
    Flujo* f = flujo(id);
    // Nobody reads it any more (the answer was given): the window opens at once.
    if (f == nullptr || (f->conexion.fd < 0 && f->cabeza_lista)) {
        nghttp2_session_consume(ng_, id, largo);
        return 0;
    }
    std::string_view d(reinterpret_cast<const char*>(datos), largo);
    if (f->troceado) {
        char tamano[24];
        auto [fin, ec] = std::to_chars(tamano, tamano + sizeof tamano, largo, 16);
        f->entrada.append(tamano, fin).append("\r\n").append(d).append("\r\n");
    } else {
        f->entrada.append(d);
    }
    f->por_consumir += largo;
    despertar(id);
    return 0;
}

int SesionH2::al_cerrar(int32_t id) {
    auto it = flujos_.find(id);
    if (it == flujos_.end()) return 0;
    // Its connection has nothing more to do: a reset stream's leaves the
    // queue of a process if it waits there.
    if (Conexion* q = conexion_de(*it->second)) {
        static_cast<TransporteFlujo&>(*q->transporte).sin_sesion();
        terminar(*q);
    }
    flujos_.erase(it);
    return 0;
}

int SesionH2::al_enviar(const nghttp2_frame* marco) {
    // Each DATA frame earns the stream's WINDOW_UPDATE and the connection's.
    if (marco->hd.type == NGHTTP2_DATA && marco->hd.length > 0 && ventanas_ < (1 << 30)) ventanas_ += 2;
    if ((marco->hd.type == NGHTTP2_HEADERS || marco->hd.type == NGHTTP2_DATA) &&
        (marco->hd.flags & NGHTTP2_FLAG_END_STREAM))
        if (Flujo* f = flujo(marco->hd.stream_id)) f->fin_enviado = true;
    return 0;
}

void SesionH2::consumido(Flujo& f, size_t n) {
    if (n == 0) return;
    f.por_consumir -= n;
    nghttp2_session_consume(ng_, f.id, n);
    pedir_atencion();
}

// How much of the stream's bytes the next DATA frame carries; they are
// copied once, into the frames to send, by enviar_datos.
ssize_t SesionH2::leer_cuerpo(int32_t id, size_t largo, uint32_t* banderas) {
    Flujo* f = flujo(id);
    if (f == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    size_t n = std::min(largo, f->retenido());
    if (n == f->retenido() && f->fin_respuesta) *banderas |= NGHTTP2_DATA_FLAG_EOF;
    else if (n == 0) {
        f->diferido = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    if (n > 0) *banderas |= NGHTTP2_DATA_FLAG_NO_COPY;
    return static_cast<ssize_t>(n);
}

int SesionH2::enviar_datos(const nghttp2_frame* marco, const uint8_t* cabecera, size_t largo) {
    Flujo* f = flujo(marco->hd.stream_id);
    if (f == nullptr || largo > f->retenido()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    salida_.append(reinterpret_cast<const char*>(cabecera), 9);
    salida_.append(f->salida.data(), largo);
    f->salida.consumir(largo);
    // Room again for its connection, if it waits to write.
    if (f->conexion.fd >= 0 && f->retenido() < tope(*f)) despertar(f->id);
    return 0;
}

// `c`: the whole head, blank line included.
bool SesionH2::responder_cabeza(Flujo& f, std::string_view c) {
    size_t fin_linea = c.find("\r\n");
    std::string_view linea = c.substr(0, fin_linea);
    size_t blanco = linea.find(' ');
    int estado = 0;
    if (blanco == std::string_view::npos || linea.size() < blanco + 4) return false;
    const char* codigo = linea.data() + blanco + 1;
    auto [p, ec] = std::from_chars(codigo, codigo + 3, estado);
    if (ec != std::errc{} || p != codigo + 3 || estado < 100) return false;
    // The names in lower case, in one buffer as long as the head, so the
    // views into it hold until the submit copies them.
    nombres_.resize(c.size());
    size_t escritos = 0;
    campos_.clear();
    auto par = [](const char* n, size_t ln, const char* v, size_t lv) {
        return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                          reinterpret_cast<uint8_t*>(const_cast<char*>(v)), ln, lv, NGHTTP2_NV_FLAG_NONE};
    };
    campos_.push_back(par(":status", 7, codigo, 3));
    bool con_longitud = false;
    for (size_t i = fin_linea + 2; i < c.size();) {
        size_t fin = c.find("\r\n", i);
        if (fin == std::string_view::npos || fin == i) break;
        std::string_view campo = c.substr(i, fin - i);
        i = fin + 2;
        size_t dos = campo.find(':');
        if (dos == std::string_view::npos) continue;
        char* nombre_bajo = nombres_.data() + escritos;
        for (size_t k = 0; k < dos; ++k) nombre_bajo[k] = minuscula(campo[k]);
        escritos += dos;
        std::string_view nombre(nombre_bajo, dos);
        std::string_view valor = recortar(campo.substr(dos + 1));
        if (nombre == "transfer-encoding") {
            f.trozos = valor.find("chunked") != std::string_view::npos;
            continue;
        }
        if (salto_a_salto(nombre)) continue;
        if (nombre == "content-length") {
            if (con_longitud) continue;
            long largo = -1;
            auto [q, e] = std::from_chars(valor.data(), valor.data() + valor.size(), largo);
            if (e != std::errc{} || q != valor.data() + valor.size() || largo < 0) return false;
            con_longitud = true;
            f.falta = largo;
        }
        campos_.push_back(par(nombre.data(), nombre.size(), valor.data(), valor.size()));
    }
    if (f.trozos) f.falta = -1;
    if (f.metodo == "HEAD" || estado == 204 || estado == 304) f.falta = 0;
    f.cabeza_lista = true;
    if (f.falta == 0) f.fin_respuesta = true;
    nghttp2_data_provider proveedor{};
    proveedor.read_callback = cb_cuerpo;
    int r = nghttp2_submit_response(ng_, f.id, campos_.data(), campos_.size(), f.falta == 0 ? nullptr : &proveedor);
    pedir_atencion();
    return r == 0;
}

void SesionH2::decodificar_trozos(Flujo& f, std::string_view d) {
    using T = Flujo::Trozo;
    while (!d.empty() && !f.fin_respuesta) {
        switch (f.trozo) {
            case T::tamano:
            case T::fin_datos:
            case T::remolque: {
                size_t lf = d.find('\n');
                f.linea_trozo.append(d.substr(0, lf));
                if (lf == std::string_view::npos) return;
                d.remove_prefix(lf + 1);
                std::string_view linea = f.linea_trozo;
                if (linea.ends_with('\r')) linea.remove_suffix(1);
                if (f.trozo == T::tamano) {
                    long n = 0;
                    auto [p, ec] = std::from_chars(linea.data(), linea.data() + linea.size(), n, 16);
                    if (ec != std::errc{} || n < 0) n = 0;
                    f.falta_trozo = n;
                    f.trozo = n > 0 ? T::datos : T::remolque;
                } else if (f.trozo == T::fin_datos) {
                    f.trozo = T::tamano;
                } else if (linea.empty()) {
                    f.fin_respuesta = true;
                }
                f.linea_trozo.clear();
                break;
            }
            case T::datos: {
                size_t n = std::min(d.size(), static_cast<size_t>(f.falta_trozo));
                f.salida.append(d.substr(0, n));
                d.remove_prefix(n);
                f.falta_trozo -= static_cast<long>(n);
                if (f.falta_trozo == 0) f.trozo = T::fin_datos;
                break;
            }
        }
    }
}

void SesionH2::tomar_cuerpo(Flujo& f, std::string_view d) {
    if (f.fin_respuesta) return;  // past its length: nothing the client may see
    if (f.trozos) {
        decodificar_trozos(f, d);
    } else {
        if (f.falta >= 0 && d.size() > static_cast<size_t>(f.falta)) d = d.substr(0, static_cast<size_t>(f.falta));
        f.salida.append(d);
        descontar(f, d.size());
    }
    reanudar(f);
}

// `n` more bytes of a body with a length: the last of them ends the answer.
void SesionH2::descontar(Flujo& f, size_t n) {
    if (f.falta < 0) return;
    f.falta -= static_cast<long>(n);
    if (f.falta == 0) f.fin_respuesta = true;
}

// New bytes for the stream, or its end: its data source goes on.
void SesionH2::reanudar(Flujo& f) {
    if (f.diferido && (f.retenido() > 0 || f.fin_respuesta)) {
        f.diferido = false;
        nghttp2_session_resume_data(ng_, f.id);
    }
    pedir_atencion();
}

ssize_t SesionH2::leer_archivo(Flujo& f, int archivo, off_t* desde, size_t largo) {
    if (f.retenido() >= tope(f)) {
        errno = EAGAIN;
        return -1;
    }
    if (f.falta >= 0) largo = std::min(largo, static_cast<size_t>(f.falta));
    ssize_t n = pread(archivo, f.salida.espacio(largo), largo, *desde);
    if (n <= 0) return n;
    f.salida.confirmar(static_cast<size_t>(n));
    *desde += n;
    descontar(f, static_cast<size_t>(n));
    reanudar(f);
    return n;
}

ssize_t SesionH2::recibir_respuesta(Flujo& f, const char* datos, size_t largo) {
    std::string_view d(datos, largo);
    if (!f.cabeza_lista) {
        // Interim answers (1xx) are dropped: the next head follows them.
        // A head that came whole in one write is read where it is.
        while (!f.cabeza_lista && !d.empty()) {
            size_t antes = f.cabeza.size();
            std::string_view cabeza;
            if (antes == 0 && (cabeza = d.substr(0, d.find("\r\n\r\n"))).size() < d.size()) {
                cabeza = d.substr(0, cabeza.size() + 4);
                d.remove_prefix(cabeza.size());
            } else {
                f.cabeza.append(d);
                size_t fin = f.cabeza.find("\r\n\r\n", antes >= 3 ? antes - 3 : 0);
                if (fin == std::string::npos) {
                    if (f.cabeza.size() > 1024 * 1024) break;
                    return static_cast<ssize_t>(largo);
                }
                d = d.substr(fin + 4 - antes);
                f.cabeza.resize(fin + 4);
                cabeza = f.cabeza;
            }
            bool interina = cabeza.size() >= 13 && cabeza[9] == '1';
            bool bien = interina || responder_cabeza(f, cabeza);
            std::string().swap(f.cabeza);
            if (!bien) break;
        }
        if (!f.cabeza_lista) {
            resetear(f, NGHTTP2_INTERNAL_ERROR);
            errno = EPIPE;
            return -1;
        }
        tomar_cuerpo(f, d);
        return static_cast<ssize_t>(largo);
    }
    const size_t cabe = tope(f);
    if (f.retenido() >= cabe) {
        errno = EAGAIN;
        return -1;
    }
    size_t n = std::min(largo, cabe - f.retenido());
    tomar_cuerpo(f, d.substr(0, n));
    return static_cast<ssize_t>(n);
}

void SesionH2::fin_de_respuesta(Flujo& f) {
    if (!f.cabeza_lista || (f.falta > 0 && !f.trozos) || (f.trozos && !f.fin_respuesta)) {
        // Cut short: the client must not take it for the whole answer.
        resetear(f, NGHTTP2_INTERNAL_ERROR);
        return;
    }
    f.fin_respuesta = true;
    reanudar(f);
}

void SesionH2::resetear(Flujo& f, uint32_t error) {
    if (f.cerrado) return;
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, f.id, error);
    f.fin_respuesta = true;
    f.salida.clear();
    pedir_atencion();
}

void SesionH2::soltar(int32_t id) {
    Flujo* f = flujo(id);
    if (f == nullptr) return;
    f->conexion = {-1, 0};
    // Its connection ended without the answer's end: with no length given,
    // the close is its end; otherwise the answer was cut short.
    if (f->cabeza_lista && f->falta < 0 && !f->trozos && !f->fin_respuesta) fin_de_respuesta(*f);
    else if (!f->fin_respuesta) resetear(*f, e_.parando && !f->cabeza_lista ? NGHTTP2_REFUSED_STREAM : NGHTTP2_INTERNAL_ERROR);
    // What the client sent for it and nobody read opens the window again.
    if (f->por_consumir > 0) {
        nghttp2_session_consume(ng_, f->id, f->por_consumir);
        f->por_consumir = 0;
    }
    std::string().swap(f->entrada);
    pedir_atencion();
}

// A stream's request head is whole: it becomes a connection of the loop,
// which reads it as it would a socket's.
void SesionH2::entregar(Flujo& f) {
    auto nueva = std::make_unique<Conexion>();
    Conexion& q = *nueva;
    q.flujo = true;
    q.fd = clave_libre(*e_.conexiones);
    q.id = e_.siguiente_id++;
    q.cliente = k_.cliente;
    q.generacion = k_.generacion;
    q.proxy = k_.proxy == Proxy::leida ? Proxy::leida : Proxy::no;
    q.puerto_cliente = k_.puerto_cliente;
    q.hsts = k_.hsts;
    q.direcciones = direcciones_de(k_);
    admitir_flujo(*e_.admision, k_.cuenta, q.id, &q.cuenta);
    q.transporte = std::make_unique<TransporteFlujo>(this, f.id, k_.transporte->seguro());
    q.s.inicio = q.actividad = e_.ahora;
    f.conexion = {q.fd, q.id};
    e_.conexiones->emplace(q.fd, std::move(nueva));
    ++e_.flujos;
    ++k_.atendidas;
    marcar(e_, q);
    leer(e_, q);
}

void SesionH2::entregar_nuevos() {
    std::vector<int32_t> nuevos = std::exchange(nuevos_, {});
    if (calmado_) return;
    for (int32_t id : nuevos) {
        Flujo* f = flujo(id);
        // Reset in the same read: it costs nothing more.
        if (f == nullptr || f->cerrado || f->conexion.fd >= 0) continue;
        entregar(*f);
    }
    // The last request a connection may carry: no stream after it.
    if (k_.atendidas >= e_.a->max_peticiones) decir_adios(NGHTTP2_NO_ERROR);
}

bool SesionH2::leer_marcos() {
    char bloque[16 * 1024];
    size_t leido = 0;
    while (leido < kLecturaPorTurno && nghttp2_session_want_read(ng_) != 0) {
        ssize_t n = k_.transporte->recibir(bloque, sizeof bloque);
        if (n > 0) {
            leido += static_cast<size_t>(n);
            k_.actividad = e_.ahora;
            ++e_.lecturas;
            ssize_t r = nghttp2_session_mem_recv(ng_, reinterpret_cast<const uint8_t*>(bloque), static_cast<size_t>(n));
            if (r < 0) {
                if (e_.c->con_traza) printf("http2: %s: %s\n", k_.cliente.c_str(), nghttp2_strerror(static_cast<int>(r)));
                return false;
            }
            // A short read took what had come; the socket says when more does
            // (and TLS, when it holds more, through pendiente).
            if (static_cast<size_t>(n) < sizeof bloque) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n == 0) fin_de_entrada_ = true;
        else return false;
        break;
    }
    // More than a turn's worth: the rest is read in the next pass.
    por_leer_ = leido >= kLecturaPorTurno || k_.transporte->pendiente();
    if (por_leer_) pedir_atencion();
    entregar_nuevos();
    return true;
}

// The streams whose connections may go on, a few rounds, as their events
// would have come from epoll.
void SesionH2::despertar_conexiones() {
    std::vector<int32_t> ahora = std::exchange(despiertos_, {});
    for (int32_t id : ahora) {
        Flujo* f = flujo(id);
        Conexion* q = f != nullptr ? conexion_de(*f) : nullptr;
        if (q == nullptr || q->etapa == Etapa::terminada) continue;
        // What its state waits for now: the interest the transport was told
        // may be older than this pass's changes.
        auto& t = static_cast<TransporteFlujo&>(*q->transporte);
        uint32_t ev = t.listos(interes(*q));
        if (ev == 0) continue;
        if (ev & EPOLLRDHUP) ev |= EPOLLHUP;
        zs::al_evento(e_, *q, ev);
    }
}

// Sends what the socket takes; false when the connection is gone.
bool SesionH2::enviar_marcos() {
    if (!k_.transporte->vaciar()) return errno == EAGAIN;
    for (;;) {
        while (enviado_ < salida_.size()) {
            ssize_t n = k_.transporte->enviar(salida_.data() + enviado_, salida_.size() - enviado_, false);
            if (n > 0) {
                enviado_ += static_cast<size_t>(n);
                progreso_ = k_.actividad = e_.ahora;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            return false;
        }
        salida_.clear();
        enviado_ = 0;
        progreso_ = e_.ahora;
        while (salida_.size() < kTanda) {
            const uint8_t* datos = nullptr;
            ssize_t n = nghttp2_session_mem_send(ng_, &datos);
            if (n < 0) return false;
            if (n == 0) break;
            salida_.append(reinterpret_cast<const char*>(datos), static_cast<size_t>(n));
        }
        if (salida_.empty()) return true;
    }
}

// The end after a GOAWAY: our side closes and what the client still sends
// is read and dropped, as an HTTP/1.1 answer's close drains; a close with
// bytes unread would be a reset, which may take the GOAWAY with it.
void SesionH2::drenar() {
    if (fin_de_entrada_ || !k_.transporte->cerrar_escritura()) {
        terminar(k_);
        return;
    }
    cambiar(e_, k_, Etapa::drenando);
    k_.actividad = e_.ahora;
}

// Frames written that have not reached the socket yet, here or in the transport.
bool SesionH2::pendiente() { return enviado_ < salida_.size() || !k_.transporte->vaciar(); }

// The interest that follows, or the end: nothing more to read or write.
void SesionH2::seguir_o_terminar() {
    const bool pendiente = this->pendiente();
    if (!pendiente && ((nghttp2_session_want_read(ng_) == 0 && nghttp2_session_want_write(ng_) == 0) ||
                       fin_de_entrada_)) {
        drenar();
        return;
    }
    // A client that does not read what it is sent is not read from either:
    // its requests would only pile answers up.
    uint32_t quiere = pendiente ? uint32_t{EPOLLOUT} : uint32_t{EPOLLIN | EPOLLRDHUP};
    if (k_.transporte->quiere_escribir()) quiere |= EPOLLOUT;
    if (quiere != k_.interes_h2) {
        k_.interes_h2 = quiere;
        marcar(e_, k_);
    }
}

void SesionH2::atender_flujos() {
    for (int ronda = 0; ronda < kRondas && k_.etapa == Etapa::h2; ++ronda) {
        despertar_conexiones();
        if (!enviar_marcos()) {
            terminar(k_);
            return;
        }
        if (despiertos_.empty()) break;
    }
    if (!despiertos_.empty()) pedir_atencion();
    if (k_.etapa == Etapa::h2) seguir_o_terminar();
}

void SesionH2::al_evento(uint32_t eventos) {
    if (eventos & EPOLLERR) {
        terminar(k_);
        return;
    }
    if ((eventos & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) && !pendiente() && !leer_marcos()) {
        // A protocol error: nghttp2 queued its GOAWAY; it goes if it can.
        if (enviar_marcos() && !pendiente()) drenar();
        else terminar(k_);
        return;
    }
    atender_flujos();
}

void SesionH2::revisar() {
    if (pendiente()) {
        if (e_.ahora - progreso_ >= seconds(e_.a->tiempo_espera)) terminar(k_);
        return;
    }
    // A stream answered whole whose client has not ended its side is reset
    // (NO_ERROR): what more it sends would be dropped.
    bool abiertos = false;
    for (auto& [id, f] : flujos_) {
        if (f->conexion.fd >= 0 || !f->fin_enviado) {
            abiertos = true;
        } else if (!f->cerrado) {
            f->cerrado = true;
            nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
            pedir_atencion();
        }
    }
    if (abiertos || e_.ahora - k_.actividad < seconds(despedida_ ? e_.a->tiempo_espera : e_.a->espera_persistente))
        return;
    if (despedida_) {
        terminar(k_);
        return;
    }
    decir_adios(NGHTTP2_NO_ERROR);
}

void SesionH2::decir_adios(uint32_t error) {
    if (despedida_) return;
    despedida_ = true;
    nghttp2_submit_goaway(ng_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng_), error, nullptr, 0);
    k_.actividad = e_.ahora;
    pedir_atencion();
}

void SesionH2::dejar_flujos() {
    for (auto& [id, f] : flujos_) {
        Conexion* q = conexion_de(*f);
        if (q == nullptr) continue;
        static_cast<TransporteFlujo&>(*q->transporte).sin_sesion();
        terminar(*q);
    }
    flujos_.clear();
}

}  // namespace

void abrir_sesion(Entorno& e, Conexion& k) {
    auto s = std::make_unique<SesionH2>(e, k);
    SesionH2* sesion = s.get();
    k.sesion = std::move(s);
    k.interes_h2 = EPOLLIN | EPOLLRDHUP;
    if (!sesion->empezar()) {
        sesion->dejar_flujos();
        terminar(k);
        return;
    }
    sesion->atender_flujos();
}

void al_evento_h2(Entorno& e, Conexion& k, uint32_t eventos) {
    if (k.etapa == Etapa::h2) sesion_de(k).al_evento(eventos);
    else if (k.etapa == Etapa::drenando) al_evento(e, k, eventos);  // after its GOAWAY
}

void atender_sesiones(Entorno& e) {
    std::vector<Turno> lista = std::exchange(e.por_atender, {});
    for (const Turno& t : lista) {
        auto it = e.conexiones->find(t.fd);
        if (it == e.conexiones->end() || it->second->id != t.id || !it->second->sesion) continue;
        Conexion& k = *it->second;
        SesionH2& s = sesion_de(k);
        s.fuera_de_lista();
        if (k.etapa != Etapa::h2) continue;
        // A read left for this pass (a turn's worth, or bytes TLS holds).
        if (s.por_leer()) s.al_evento(EPOLLIN);
        else s.atender_flujos();
    }
}

void revisar_sesion(Entorno& e, Conexion& k) {
    (void)e;
    if (k.sesion && k.etapa == Etapa::h2) sesion_de(k).revisar();
}

void despedir_sesion(Entorno& e, Conexion& k) {
    (void)e;
    if (k.sesion && k.etapa == Etapa::h2) sesion_de(k).decir_adios(NGHTTP2_NO_ERROR);
}

void cerrar_sesion(Entorno& e, Conexion& k) {
    (void)e;
    if (k.sesion) sesion_de(k).dejar_flujos();
}

}  // namespace zs
