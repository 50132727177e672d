// HTTPS at the host with OpenSSL 3: the context (certificate, key, the
// protocol floor, the ciphers, the ticket key) and the transport that
// encrypts one connection.  The loop is single-threaded, so the context in
// force and the file buffer are plain variables of this file.
#include "tls.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace zs {
namespace {

// Forward-secret AEAD suites only, for TLS 1.2 (1.3 has nothing else).
constexpr char kCifradosPorDefecto[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

constexpr char kSuites13[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// A file is read and encrypted this much at a time: four full records per
// call, and nothing of it is kept between calls.
constexpr size_t kTrozoArchivo = 64 * 1024;

SSL_CTX* g_contexto = nullptr;      // owned: SSL_CTX_free; each SSL holds its own reference
unsigned char g_tickets[80];        // name, HMAC and AES keys of the session tickets
bool g_tickets_listos = false;
char g_trozo[kTrozoArchivo];

// The reason of the newest OpenSSL error, and the queue emptied.
std::string error_ssl() {
    unsigned long codigo = ERR_peek_last_error();
    std::string r = codigo != 0 ? ERR_reason_error_string(codigo) != nullptr ? ERR_reason_error_string(codigo)
                                                                                : "unknown error"
                                : strerror(errno);
    ERR_clear_error();
    return r;
}

// Never a prompt for a pass phrase: a server has no one to ask.
int sin_frase(char*, int, int, void*) { return -1; }

// ALPN: what the server speaks, in its order of preference (`lista`, in
// the wire form), or nothing.  A client that offers only other protocols
// gets no choice and may still speak HTTP/1.1.
const unsigned char kSoloHttp11[] = "\x08http/1.1";
const unsigned char kH2yHttp11[] = "\x02h2\x08http/1.1";

int elegir_alpn(SSL*, const unsigned char** elegido, unsigned char* largo, const unsigned char* ofrecidos,
                unsigned int largo_ofrecidos, void* lista) {
    const auto* nuestros = static_cast<const unsigned char*>(lista);
    const unsigned int largo_nuestros = nuestros == kH2yHttp11 ? sizeof kH2yHttp11 - 1 : sizeof kSoloHttp11 - 1;
    unsigned char* salida = nullptr;
    if (SSL_select_next_proto(&salida, largo, nuestros, largo_nuestros, ofrecidos, largo_ofrecidos) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *elegido = salida;
    return SSL_TLSEXT_ERR_OK;
}

// The context for `a`, or null with *error.
SSL_CTX* construir(const Ajustes& a, std::string* error) {
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    auto fallar = [&](const std::string& que) {
        *error = que + ": " + error_ssl();
        SSL_CTX_free(ctx);
        return nullptr;
    };
    if (ctx == nullptr) return fallar("cannot make a TLS context");
    int minimo = a.tls_minimo == "TLSv1.3" ? TLS1_3_VERSION : TLS1_2_VERSION;
    SSL_CTX_set_min_proto_version(ctx, minimo);
    // No compression (CRIME), no renegotiation a client starts, the
    // server's order of ciphers, and a TCP end without close_notify read
    // as the end of input: requests are framed by their own lengths.
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
    // Writes are retried with the same bytes, perhaps from another buffer;
    // a connection between reads and writes holds no record buffers.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // A record is read with what follows it in one read, not its header
    // and then its body in two.
    SSL_CTX_set_read_ahead(ctx, 1);
    // Resumption by tickets only: nothing per session is kept here.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 1);
    SSL_CTX_set_default_passwd_cb(ctx, sin_frase);
    SSL_CTX_set_alpn_select_cb(ctx, elegir_alpn,
                               const_cast<unsigned char*>(a.http2 ? kH2yHttp11 : kSoloHttp11));
    // TLS 1.3 as 1.2: AES-128-GCM first, as fast again as AES-256 on large
    // answers; all three are AEAD.
    if (SSL_CTX_set_ciphersuites(ctx, kSuites13) != 1) return fallar("cannot set the TLS 1.3 suites");
    const std::string& cifrados = a.tls_cifrados.empty() ? std::string(kCifradosPorDefecto) : a.tls_cifrados;
    if (SSL_CTX_set_cipher_list(ctx, cifrados.c_str()) != 1)
        return fallar("server.tls.cifrados '" + cifrados + "' names no usable cipher");
    if (SSL_CTX_use_certificate_chain_file(ctx, a.tls_certificado.c_str()) != 1)
        return fallar("cannot use certificate " + a.tls_certificado);
    if (SSL_CTX_use_PrivateKey_file(ctx, a.tls_clave.c_str(), SSL_FILETYPE_PEM) != 1) {
        if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
            ERR_clear_error();
            *error = "the key " + a.tls_clave + " does not match the certificate " + a.tls_certificado;
            SSL_CTX_free(ctx);
            return nullptr;
        }
        return fallar("cannot use key " + a.tls_clave + " (PEM, without a pass phrase)");
    }
    if (SSL_CTX_check_private_key(ctx) != 1)
        return fallar("the key " + a.tls_clave + " does not match the certificate " + a.tls_certificado);
    if (g_tickets_listos && SSL_CTX_set_tlsext_ticket_keys(ctx, g_tickets, sizeof g_tickets) != 1)
        return fallar("cannot set the session ticket key");
    return ctx;
}

// Where a connection stands before any application byte.
enum class Fase { inicio, saludo, lista, plano };

class SocketTls final : public Transporte {
public:
    SocketTls(int fd, SSL* ssl, std::string cliente) : fd_(fd), ssl_(ssl), cliente_(std::move(cliente)) {}
    ~SocketTls() override {
        // The client learns the answer ended where it did, not by a cut.
        if (fase_ == Fase::lista && !cerrada_) {
            SSL_shutdown(ssl_);
            vaciar();
        }
        SSL_free(ssl_);
    }
    ssize_t recibir(void* datos, size_t largo) override;
    ssize_t enviar(const void* datos, size_t largo, bool mas) override;
    ssize_t enviar_archivo(int archivo, off_t* desde, size_t largo) override;
    bool cerrar_escritura() override;
    void empujar() override {}
    // Nothing is written straight to the socket, so nothing must fit it.
    bool cabe(size_t) override { return false; }
    int directo() override { return -1; }
    bool quiere_escribir() const override { return quiere_escribir_; }
    bool seguro() const override { return true; }
    bool corta_es_todo() const override { return false; }
    bool nada_por_leer() override {
        int en_cola = 0;
        return SSL_has_pending(ssl_) != 1 && ioctl(fd_, FIONREAD, &en_cola) == 0 && en_cola == 0;
    }
    void nueva_respuesta() override { corchar(false); }
    bool pendiente() const override { return fase_ == Fase::lista && (fin_ || SSL_has_pending(ssl_) == 1); }
    bool vaciar() override;
    bool h2() const override {
        if (fase_ != Fase::lista) return false;
        const unsigned char* protocolo = nullptr;
        unsigned int largo = 0;
        SSL_get0_alpn_selected(ssl_, &protocolo, &largo);
        return largo == 2 && memcmp(protocolo, "h2", 2) == 0;
    }

private:
    ssize_t saludar();
    void responder_en_claro();
    ssize_t escribir(const char* datos, size_t largo);
    ssize_t escribir_registros(const char* datos, size_t largo);
    ssize_t fallo(int error, const char* que);
    void corchar(bool poner);

    int fd_;
    SSL* ssl_;                     // owned: SSL_free
    std::string cliente_;
    Fase fase_ = Fase::inicio;
    bool quiere_escribir_ = false;  // the handshake waits for room to write
    bool fin_ = false;              // the client's end of input came after bytes returned
    bool cerrada_ = false;          // close_notify sent
    bool corchado_ = false;         // TCP_CORK set for a file that goes on past this slice
    BIO* agrupado_ = nullptr;       // agrupar's buffer in front of the socket; the SSL owns it
    void agrupar();
};

// Once the handshake is done, the records of one write of the connection's
// (an answer's text, a file's slice, a batch of HTTP/2 frames) leave in one
// write of the socket's, not one write a record: a buffer in front of the
// socket, flushed at the end of each call.  Up to this many bytes at once.
constexpr int kAgrupado = 256 * 1024 + 4096;

void SocketTls::agrupar() {
    if (agrupado_ != nullptr || fase_ != Fase::lista) return;
    BIO* socket = SSL_get_wbio(ssl_);
    BIO* buffer = BIO_new(BIO_f_buffer());
    if (socket == nullptr || buffer == nullptr || BIO_set_write_buffer_size(buffer, kAgrupado) != 1 ||
        BIO_up_ref(socket) != 1) {
        BIO_free(buffer);
        ERR_clear_error();
        return;  // records go one write each, as before
    }
    BIO_push(buffer, socket);
    SSL_set0_wbio(ssl_, buffer);
    agrupado_ = buffer;
}

bool SocketTls::vaciar() {
    if (agrupado_ == nullptr || BIO_wpending(agrupado_) == 0) return true;
    ERR_clear_error();
    if (BIO_flush(agrupado_) > 0) return true;
    errno = BIO_should_retry(agrupado_) ? EAGAIN : EPIPE;
    ERR_clear_error();
    return false;
}

ssize_t SocketTls::fallo(int error, const char* que) {
    unsigned long codigo = ERR_peek_last_error();
    if (error == SSL_ERROR_SSL || codigo != 0) {
        const char* razon = ERR_reason_error_string(codigo);
        printf("tls: %s: %s failed: %s\n", cliente_.c_str(), que, razon != nullptr ? razon : "unknown error");
    }
    ERR_clear_error();
    errno = ECONNRESET;
    return -1;
}

// A client that speaks plain HTTP to this port is told so in plain HTTP,
// after what it sent is read, so the close does not turn into a reset.
void SocketTls::responder_en_claro() {
    static constexpr char kTexto[] = "This port speaks HTTPS: use an https:// address.\n";
    std::string r = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: " +
                    std::to_string(sizeof kTexto - 1) + "\r\nConnection: close\r\n\r\n" + kTexto;
    char descarte[16 * 1024];
    while (recv(fd_, descarte, sizeof descarte, MSG_DONTWAIT) > 0) {
    }
    ssize_t n;
    do n = send(fd_, r.data(), r.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    shutdown(fd_, SHUT_WR);
    fase_ = Fase::plano;
}

ssize_t SocketTls::saludar() {
    if (fase_ == Fase::inicio) {
        // A TLS client's first byte opens a handshake record (22).
        unsigned char primero = 0;
        ssize_t n = recv(fd_, &primero, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n <= 0) return n;
        if (primero != 22) {
            responder_en_claro();
            return 0;
        }
        fase_ = Fase::saludo;
    }
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    quiere_escribir_ = false;
    if (r == 1) {
        fase_ = Fase::lista;
        agrupar();
        return 1;
    }
    int error = SSL_get_error(ssl_, r);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        quiere_escribir_ = error == SSL_ERROR_WANT_WRITE;
        errno = EAGAIN;
        return -1;
    }
    return fallo(error, "handshake");
}

// Reads what the TLS layer holds, and what one read of the socket brings,
// up to `largo`.  The socket may hold more after a short count (the loop
// is told again it is readable), so a short count is not "all that was
// sent"; asking until EAGAIN cost a read per request.
ssize_t SocketTls::recibir(void* datos, size_t largo) {
    if (fase_ == Fase::plano) return 0;
    if (fase_ != Fase::lista) {
        ssize_t r = saludar();
        if (r <= 0) return r;
    }
    if (fin_) return 0;
    size_t total = 0;
    while (total < largo) {
        size_t n = 0;
        ERR_clear_error();
        int r = SSL_read_ex(ssl_, static_cast<char*>(datos) + total, largo - total, &n);
        if (r == 1) {
            total += n;
            if (SSL_has_pending(ssl_) != 1) break;
            continue;
        }
        int error = SSL_get_error(ssl_, r);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (total > 0) break;
            errno = EAGAIN;
            return -1;
        }
        if (error == SSL_ERROR_ZERO_RETURN) {
            if (total > 0) {
                fin_ = true;
                break;
            }
            return 0;
        }
        if (total > 0) break;  // the error comes again with the next read
        return fallo(error, "read");
    }
    return static_cast<ssize_t>(total);
}

ssize_t SocketTls::escribir(const char* datos, size_t largo) {
    if (fase_ != Fase::lista) {
        // A host answer (408) for a handshake that never ended: it cannot
        // be given, the connection just ends.
        errno = ECONNRESET;
        return -1;
    }
    size_t n = 0;
    ERR_clear_error();
    int r = SSL_write_ex(ssl_, datos, largo, &n);
    if (r == 1) return static_cast<ssize_t>(n);
    int error = SSL_get_error(ssl_, r);
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
        errno = EAGAIN;
        return -1;
    }
    if (error == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
        if (errno == 0) errno = EPIPE;
        return -1;
    }
    return fallo(error, "write");
}

// Records are written whole, so `mas` has nothing to hold back.
// A write takes one record (partial writes): the records of all of
// `datos` the connection takes, made one after the other, so that they
// leave together.  The bytes taken, or -1 (errno from escribir) for none.
ssize_t SocketTls::escribir_registros(const char* datos, size_t largo) {
    size_t hecho = 0;
    ssize_t n = 0;
    while (hecho < largo && (n = escribir(datos + hecho, largo - hecho)) > 0) hecho += static_cast<size_t>(n);
    return hecho > 0 ? static_cast<ssize_t>(hecho) : n;
}

ssize_t SocketTls::enviar(const void* datos, size_t largo, bool mas) {
    // What the buffer holds goes first, so records leave in their order.
    if (!vaciar()) return -1;
    ssize_t n = escribir_registros(static_cast<const char*>(datos), largo);
    // What follows at once (a file after its head) joins these records;
    // what the socket does not take waits for the next call.
    if (n > 0 && !mas) vaciar();
    return n;
}

// While a large file is sent its records leave in full segments, not one
// segment (and one wake-up of the client) per record; the end of the file
// goes out at once.
void SocketTls::corchar(bool poner) {
    if (corchado_ == poner) return;
    int v = poner ? 1 : 0;
    setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
    corchado_ = poner;
}

ssize_t SocketTls::enviar_archivo(int archivo, off_t* desde, size_t largo) {
    // A retry after EAGAIN asks for the same bytes at the same place, so
    // they are read again rather than kept per connection.
    size_t pedido = std::min(largo, sizeof g_trozo);
    ssize_t leido;
    do leido = pread(archivo, g_trozo, pedido, *desde);
    while (leido < 0 && errno == EINTR);
    if (leido <= 0) return leido;
    const size_t tenido = static_cast<size_t>(leido);
    // The slice's records join what the buffer holds (the answer's head),
    // in their order, and leave with it.
    if (tenido < largo) corchar(true);
    // The whole slice goes from here rather than being read from the file
    // again for each record.
    ssize_t n = escribir_registros(g_trozo, tenido);
    if (n <= 0) return -1;  // errno from escribir
    const size_t hecho = static_cast<size_t>(n);
    vaciar();  // the slice's records in one write; what the socket does not take waits
    if (hecho == largo) corchar(false);
    *desde += static_cast<off_t>(hecho);
    return static_cast<ssize_t>(hecho);
}

bool SocketTls::cerrar_escritura() {
    if (fase_ == Fase::plano) return true;
    if (fase_ != Fase::lista) return false;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
    vaciar();
    cerrada_ = true;
    return shutdown(fd_, SHUT_WR) == 0;
}

}  // namespace

void revisar_tls(const Ajustes& a, Revision* r) {
    if (a.tls_certificado.empty() || a.tls_clave.empty()) {
        r->problema("server.tls.puerto needs server.tls.certificado and server.tls.clave", Tipo::tls);
        return;
    }
    struct stat st;
    if (stat(a.tls_clave.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0)
        r->avisos.push_back("the TLS key " + a.tls_clave +
                            " can be read by every user of this machine; make it readable by the server only");
    std::string error;
    SSL_CTX* ctx = construir(a, &error);
    if (ctx == nullptr) r->problema(error, Tipo::tls);
    SSL_CTX_free(ctx);
}

bool cargar_tls(const Ajustes& a, std::string* error) {
    if (!g_tickets_listos) {
        if (RAND_bytes(g_tickets, sizeof g_tickets) != 1) {
            *error = "cannot draw the session ticket key: " + error_ssl();
            return false;
        }
        g_tickets_listos = true;
    }
    SSL_CTX* ctx = construir(a, error);
    if (ctx == nullptr) return false;
    SSL_CTX_free(g_contexto);
    g_contexto = ctx;
    return true;
}

void soltar_tls() {
    SSL_CTX_free(g_contexto);
    g_contexto = nullptr;
    OPENSSL_cleanse(g_tickets, sizeof g_tickets);
}

std::unique_ptr<Transporte> transporte_tls(int fd, const std::string& cliente) {
    if (g_contexto == nullptr) return nullptr;
    SSL* ssl = SSL_new(g_contexto);
    if (ssl == nullptr) return nullptr;
    if (SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        return nullptr;
    }
    SSL_set_accept_state(ssl);
    // Records are written whole as they are made: no wait for an
    // acknowledgement between the handshake's flights or an answer's records.
    int si = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &si, sizeof si);
    return std::make_unique<SocketTls>(fd, ssl, cliente);
}

std::string destino_https(const Ajustes& a, const peticion* pet) {
    // The request's host without its port, if it is a plain name or
    // address; the server's own address otherwise.
    const char* dado = util_buscar_case(pet->cabecera, "Host");
    std::string host = dado != nullptr ? dado : "";
    size_t dos_puntos = host.rfind(':');
    if (dos_puntos != std::string::npos && host.find(']') == std::string::npos) host.resize(dos_puntos);
    else if (size_t cierre = host.find(']'); cierre != std::string::npos) host.resize(cierre + 1);
    bool valido = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '[' || c == ']' || c == ':';
    });
    if (!valido) host = a.direccion.find(':') != std::string::npos ? "[" + a.direccion + "]" : a.direccion;
    std::string destino = "https://" + host;
    if (a.tls_puerto != 443) destino += ":" + std::to_string(a.tls_puerto);
    std::string_view recurso = pet->recurso;
    // Only an origin-form target is kept; anything else goes to the root.
    bool bien = recurso.starts_with('/') && std::none_of(recurso.begin(), recurso.end(), [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
    });
    destino += bien ? recurso : "/";
    return destino;
}

}  // namespace zs
