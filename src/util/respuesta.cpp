// Response record and writer, and the HTTP date (IMF-fixdate) used by the
// Date and Last-Modified headers.
#include "util.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <new>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include "util/archivos_impl.h"
#include "util/traza.h"

namespace {

constexpr const char* kFormatoFecha = "%a, %d %b %Y %H:%M:%S GMT";
// How long the writer waits for a non-blocking peer that stops reading.
constexpr int kEsperaEscrituraMs = 30000;

void formatear_fecha(char* to, int toLargo, const struct tm* tm) {
    if (to == nullptr || toLargo <= 0) return;
    if (tm == nullptr || strftime(to, static_cast<size_t>(toLargo), kFormatoFecha, tm) == 0) to[0] = '\0';
}

std::string_view campo(const char* texto, size_t ancho) { return {texto, strnlen(texto, ancho)}; }

// Writes every byte of the pieces, continuing short writes and retrying
// EINTR.  Sockets get MSG_NOSIGNAL so a closed peer gives EPIPE, not SIGPIPE.
// Returns 0, or the errno of the failure; *total counts the bytes written.
// `esperar` false: a full non-blocking descriptor ends it (EAGAIN) instead
// of a wait; `mas`: more follows, so a socket holds a short last piece.
int escribir_todo(int fd, iovec* piezas, int cuantas, size_t* total, bool esperar = true, bool mas = false) {
    // Tried as a socket first: a descriptor that is not one says so at once,
    // which spares every answer an fstat.
    bool socket = true;
    *total = 0;
    while (cuantas > 0) {
        if (piezas->iov_len == 0) {
            ++piezas;
            --cuantas;
            continue;
        }
        ssize_t n;
        if (socket) {
            msghdr msg{};
            msg.msg_iov = piezas;
            msg.msg_iovlen = static_cast<size_t>(cuantas);
            n = sendmsg(fd, &msg, MSG_NOSIGNAL | (mas ? MSG_MORE : 0));
            if (n < 0 && errno == ENOTSOCK) {
                socket = false;
                continue;
            }
        } else {
            n = writev(fd, piezas, cuantas);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && !esperar) return errno;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd pfd{fd, POLLOUT, 0};
                int r = poll(&pfd, 1, kEsperaEscrituraMs);
                if (r > 0 || (r < 0 && errno == EINTR)) continue;
                return r == 0 ? ETIMEDOUT : errno;
            }
            return errno;
        }
        auto escritos = static_cast<size_t>(n);
        *total += escritos;
        while (cuantas > 0 && escritos >= piezas->iov_len) {
            escritos -= piezas->iov_len;
            ++piezas;
            --cuantas;
        }
        if (cuantas > 0) {
            piezas->iov_base = static_cast<char*>(piezas->iov_base) + escritos;
            piezas->iov_len -= escritos;
        }
    }
    return 0;
}

void trazar_linea(zodere4::Linea& traza, std::string_view linea) {
    if (!zodere4::g_traza_activa) return;
    // The line's own CR LF is shown as it is; a control byte before it is not.
    bool con_fin = linea.ends_with("\r\n");
    if (con_fin) linea.remove_suffix(2);
    traza.texto("util_enviar_respuesta(): [").escapado(linea).texto(con_fin ? "\r\n]\n" : "]\n");
}

// How the writer renders the record's Connection lines: as they are, or in
// their place one line with another value (none for a null value).
struct FormaConexion {
    bool cambiar = false;
    const char* valor = nullptr;
};

bool es_conexion(const char* clave) { return strcasecmp(clave, "Connection") == 0; }

// Appends the status line and the header lines to `cabeza`, tracing each.
void componer_cabeza(const respuesta* res, std::string& cabeza, zodere4::Linea& traza, FormaConexion conexion = {}) {
    cabeza.append(campo(res->protocolo, sizeof res->protocolo)).append("/");
    cabeza.append(campo(res->version, sizeof res->version)).append(" ");
    // to_chars, not std::to_string: an out-of-line libstdc++ helper of the
    // latter would be exported from the library in unoptimised builds.
    char estado[16];
    char* fin = std::to_chars(estado, estado + sizeof estado, res->estado).ptr;
    cabeza.append(estado, static_cast<size_t>(fin - estado)).append(" ");
    cabeza.append(campo(res->mensaje, sizeof res->mensaje)).append("\r\n");
    trazar_linea(traza, cabeza);
    traza.texto("util_enviar_respuesta(): inicio envio de cabeceras\n");
    for (const clave_valor* n = res->cabecera; n != nullptr && n->clave != nullptr && n->valor != nullptr;
         n = n->siguiente) {
        const char* clave = n->clave;
        const char* valor = n->valor;
        if (conexion.cambiar && es_conexion(clave)) {
            // The first such line takes the new value, the others go.
            if (conexion.valor == nullptr) continue;
            clave = "Connection";
            valor = conexion.valor;
            conexion.valor = nullptr;
        }
        // Each line is traced from where it was added to the head.
        size_t inicio = cabeza.size();
        cabeza.append(clave).append(": ");
        size_t inicio_valor = cabeza.size() - inicio;
        size_t largo_valor = strlen(valor);
        cabeza.append(valor, largo_valor).append("\r\n");
        std::string_view linea(cabeza.data() + inicio, cabeza.size() - inicio);
        if (!zodere4::es_cabecera_secreta(clave)) {
            trazar_linea(traza, linea);
            continue;
        }
        std::string oculta(linea);
        oculta.replace(inicio_valor, largo_valor, zodere4::kMascara);
        trazar_linea(traza, oculta);
    }
    traza.texto("util_enviar_respuesta(): fin envio de cabeceras\n");
}

}  // namespace

extern "C" {

ZODERE4_API respuesta* util_respuesta(void) {
    auto* r = static_cast<respuesta*>(calloc(1, sizeof(respuesta)));
    if (r == nullptr) return nullptr;
    strcpy(r->protocolo, "HTTP");
    strcpy(r->version, "1.1");
    r->estado = 200;
    strcpy(r->mensaje, "OK");
    r->cabecera = util_nuevo();
    util_agregar(r->cabecera, "Server", "tavorin web server 1.0");
    util_agregar(r->cabecera, "Connection", "close");
    char timebuf[128];
    util_fecha_hora(timebuf, sizeof timebuf);
    util_agregar(r->cabecera, "Date", timebuf);
    return r;
}

}  // extern "C"

namespace {

// Sends up to `largo` bytes of `archivo` from `desde`; stops early when the
// descriptor is full or the file ends.  The count sent.
size_t enviar_de_archivo(int sd, int archivo, off_t desde, size_t largo) {
    size_t hecho = 0;
    while (hecho < largo) {
        ssize_t n = sendfile(sd, archivo, &desde, largo - hecho);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        hecho += static_cast<size_t>(n);
    }
    return hecho;
}

// The head with its trace and the blank line, into `cabeza`; false, with
// the one trace line, when memory ran out.
bool componer(respuesta* res, std::string& cabeza, zodere4::Linea& traza, FormaConexion conexion, int sd) {
    try {
        cabeza.reserve(512);
        componer_cabeza(res, cabeza, traza, conexion);
        cabeza.append("\r\n");
    } catch (const std::bad_alloc&) {
        // Nothing has been written yet: better no answer than half a head.
        traza.texto("util_enviar_respuesta(): sin memoria, respuesta no enviada\n");
        return false;
    }
    traza.texto("util_enviar_respuesta(): registro: [\r\n] len registro=[2] sd=").numero(sd).texto("\n");
    return true;
}

// The writer's last lines: how the blank line went (rc 2, or -1 with the
// errno), and that the body followed.
void trazar_final(zodere4::Linea& traza, int err, bool con_cuerpo) {
    int rc = err == 0 ? 2 : -1;
    // The usual outcome needs no lookup of its text.
    traza.texto("util_enviar_respuesta(): rc=")
        .numero(rc)
        .texto(" errno=")
        .numero(err)
        .texto(" strerrno=[")
        .texto(err == 0 ? "Success" : strerror(err))
        .texto("]\n");
    traza.texto("util_enviar_respuesta(): envie retorno carro\\line feed\n");
    if (con_cuerpo) traza.texto("util_enviar_respuesta(): envio cuerpo\n");
    traza.texto("util_enviar_respuesta(): fin!\n");
}

// The writer: the head with its trace, then the body from memory or from
// `archivo`.  Returns the bytes written, or -1 when the head could not be
// composed.
long enviar(int sd, respuesta* res, int archivo, off_t desde, bool esperar, FormaConexion conexion = {}) {
    // The writer's whole trace goes out in one piece, after the answer.
    zodere4::Linea traza;
    std::string cabeza;
    if (!componer(res, cabeza, traza, conexion, sd)) return -1;

    // The head goes out in one gathered write with the body.
    iovec piezas[2] = {{cabeza.data(), cabeza.size()}, {nullptr, 0}};
    int cuantas = 1;
    bool de_archivo = archivo >= 0;
    size_t del_archivo = de_archivo && res->largo > 0 ? static_cast<size_t>(res->largo) : 0;
    if (res->cuerpo != nullptr && !de_archivo) {
        piezas[1] = {res->cuerpo, res->largo > 0 ? static_cast<size_t>(res->largo) : 0};
        cuantas = 2;
    }
    size_t escritos = 0;
    int error = escribir_todo(sd, piezas, cuantas, &escritos, esperar, del_archivo > 0);
    if (error == 0 && del_archivo > 0) escritos += enviar_de_archivo(sd, archivo, desde, del_archivo);
    // The traced result is the blank line's: it went out when the whole head did.
    trazar_final(traza, escritos >= cabeza.size() ? 0 : error, res->cuerpo != nullptr || de_archivo);
    return static_cast<long>(escritos);
}

// The writer's bytes and trace, into `destino` rather than onto `sd`.
long componer_en(int sd, respuesta* res, FormaConexion conexion, char* destino, size_t cabida) {
    zodere4::Linea traza;
    std::string cabeza;
    if (!componer(res, cabeza, traza, conexion, sd)) return -1;
    size_t cuerpo = res->cuerpo != nullptr && res->largo > 0 ? static_cast<size_t>(res->largo) : 0;
    size_t total = cabeza.size() + cuerpo;
    bool cabe = total <= cabida;
    if (cabe) {
        std::memcpy(destino, cabeza.data(), cabeza.size());
        if (cuerpo > 0) std::memcpy(destino + cabeza.size(), res->cuerpo, cuerpo);
    }
    trazar_final(traza, cabe ? 0 : ENOBUFS, res->cuerpo != nullptr);
    return static_cast<long>(total);
}

}  // namespace

extern "C" {

ZODERE4_API void util_enviar_respuesta(int sd, respuesta* res) {
    if (res != nullptr) enviar(sd, res, -1, 0, true);
}

ZODERE4_API long util_enviar_respuesta_archivo(int sd, respuesta* res, int archivo, long desde) {
    if (res == nullptr) return -1;
    return enviar(sd, res, archivo, desde < 0 ? 0 : static_cast<off_t>(desde), false);
}

ZODERE4_API long util_enviar_respuesta_conexion(int sd, respuesta* res, int archivo, long desde,
                                               const char* conexion) {
    if (res == nullptr) return -1;
    return enviar(sd, res, archivo, desde < 0 ? 0 : static_cast<off_t>(desde), false, {true, conexion});
}

ZODERE4_API long util_componer_respuesta(int sd, respuesta* res, int cambiar, const char* conexion, char* destino,
                                        long cabida) {
    if (res == nullptr || destino == nullptr || cabida < 0) return -1;
    FormaConexion forma = cambiar != 0 ? FormaConexion{true, conexion} : FormaConexion{};
    return componer_en(sd, res, forma, destino, static_cast<size_t>(cabida));
}

ZODERE4_API void util_borrar_res(respuesta* r) {
    if (r == nullptr) return;
    if (r->cabecera != nullptr) {
        util_borrar(r->cabecera);
        r->cabecera = nullptr;
    }
    if (r->cuerpo != nullptr) {
        free(r->cuerpo);
        r->cuerpo = nullptr;
        r->largo = 0;
    }
}

ZODERE4_API void util_fecha_hora(char* to, int toLargo) {
    if (to == nullptr || toLargo <= 0) return;
    // Every answer's Date asks for it: formatted once per second.
    static time_t formateado = -1;
    static char texto[64] = "";
    time_t ahora = time(nullptr);
    if (ahora != formateado) {
        struct tm tm;
        formatear_fecha(texto, sizeof texto, gmtime_r(&ahora, &tm));
        formateado = ahora;
    }
    size_t largo = strlen(texto);
    // As strftime: a text that does not fit whole leaves it empty.
    if (largo + 1 > static_cast<size_t>(toLargo)) {
        to[0] = '\0';
        return;
    }
    memcpy(to, texto, largo + 1);
}

}  // extern "C"

namespace zodere4 {

void fecha_http(char* to, int toLargo, time_t cuando) {
    // The same file's Last-Modified is asked for again and again.
    thread_local bool hecho = false;
    thread_local time_t ultimo = 0;
    thread_local char texto[64] = "";
    if (!hecho || cuando != ultimo) {
        struct tm tm;
        formatear_fecha(texto, sizeof texto, gmtime_r(&cuando, &tm));
        ultimo = cuando;
        hecho = true;
    }
    size_t largo = strlen(texto);
    // As strftime: a text that does not fit whole leaves it empty.
    if (to == nullptr || toLargo <= 0) return;
    if (largo + 1 > static_cast<size_t>(toLargo)) {
        to[0] = '\0';
        return;
    }
    memcpy(to, texto, largo + 1);
}

}  // namespace zodere4

extern "C" {

ZODERE4_API void util_archivo_fhmodif(char* to, int toLargo, const char* archivo) {
    struct stat st;
    if (archivo == nullptr || stat(archivo, &st) != 0) {
        util_fecha_hora(to, toLargo);
        return;
    }
    struct tm tm;
    time_t modificado = st.st_mtime;
    formatear_fecha(to, toLargo, gmtime_r(&modificado, &tm));
}

}  // extern "C"
