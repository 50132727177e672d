// Dispatch of one whole request: to the module that owns its path, or to the
// library's processing; the answer is rendered by the library's writer.
// Also the host's own answers, the head of a file it streams itself, and the
// routing of a whole request the loop has read.
#include "despacho.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ctime>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "estado.h"
#include "origen.h"
#include "pagina_estado.h"
#include "registro.h"
#include "semantica.h"
#include "tls.h"

namespace zs {
namespace {

void liberar_res(respuesta* res) {
    if (res != nullptr) {
        util_borrar_res(res);
        free(res);
    }
}

bool preparar(int memoria) { return ftruncate(memoria, 0) == 0 && lseek(memoria, 0, SEEK_SET) == 0; }

std::string_view campo(const char* texto, size_t ancho) { return {texto, strnlen(texto, ancho)}; }

// Bytes the writer will write for `res`: status line, headers, blank line,
// body; for a connection that stays, its Connection lines give way to one
// of the kept form, or none.
size_t largo_escrito(const respuesta* res, Forma forma = Forma::cierra) {
    char estado[16];
    size_t n = campo(res->protocolo, sizeof res->protocolo).size() + 1 + campo(res->version, sizeof res->version).size() +
               1 + static_cast<size_t>(std::to_chars(estado, estado + sizeof estado, res->estado).ptr - estado) + 1 +
               campo(res->mensaje, sizeof res->mensaje).size() + 2;
    bool con_linea = forma == Forma::sigue_10;
    for (const clave_valor* h = res->cabecera; h != nullptr && h->clave != nullptr && h->valor != nullptr;
         h = h->siguiente) {
        if (forma != Forma::cierra && strcasecmp(h->clave, "Connection") == 0) {
            if (con_linea) n += sizeof "Connection: keep-alive\r\n" - 1;
            con_linea = false;
            continue;
        }
        n += strlen(h->clave) + 2 + strlen(h->valor) + 2;
    }
    n += 2;
    if (res->cuerpo != nullptr && res->largo > 0) n += static_cast<size_t>(res->largo);
    return n;
}

// The road a name took in the current second, so that it needs no stat of
// its own: small files (and what is not a regular file) go through memory,
// mid-sized ones are sent from the file.  A stale entry only picks another
// of the roads that give the same bytes.
enum class Tamano { desconocido, pequeno, mediano };

Tamano tamano_sabido(const std::string& ruta, Tamano anotar = Tamano::desconocido) {
    static std::unordered_map<std::string, Tamano> sabidos;
    static time_t segundo = 0;
    time_t ahora = time(nullptr);
    if (ahora != segundo || sabidos.size() > 4096) {
        sabidos.clear();
        segundo = ahora;
    }
    if (anotar != Tamano::desconocido) {
        sabidos[ruta] = anotar;
        return anotar;
    }
    auto it = sabidos.find(ruta);
    return it == sabidos.end() ? Tamano::desconocido : it->second;
}

// The answer in the form its connection takes: the library's own writer
// for one that closes, the same bytes but for the Connection line for one
// that stays.  The bytes written, or -1.
long escribir(int fd, respuesta* res, int archivo, long desde, Forma forma) {
    if (forma != Forma::cierra)
        return util_enviar_respuesta_conexion(fd, res, archivo, desde, forma == Forma::sigue_10 ? "keep-alive" : nullptr);
    if (archivo >= 0) return util_enviar_respuesta_archivo(fd, res, archivo, desde);
    util_enviar_respuesta(fd, res);
    return static_cast<long>(largo_escrito(res));
}

// The writer's answer in `forma`, of `largo` bytes (largo_escrito's),
// composed into `texto`; its trace names `sd`.  False when it could not be
// composed whole.
bool componer(int sd, respuesta* res, Forma forma, size_t largo, std::string* texto) try {
    texto->resize(largo);
    long n = util_componer_respuesta(sd, res, forma != Forma::cierra, forma == Forma::sigue_10 ? "keep-alive" : nullptr,
                                     texto->data(), static_cast<long>(largo));
    return n == static_cast<long>(largo);
} catch (const std::bad_alloc&) {
    return false;
}

// The answer as text (empty when it could not be composed); the trace names
// the loop's memory file as the descriptor, as when it was rendered there.
std::string volcar(int memoria, respuesta* res, Forma forma = Forma::cierra) {
    std::string texto;
    if (!componer(memoria, res, forma, largo_escrito(res, forma), &texto)) return {};
    return texto;
}

// A connection stays open after an answer only when the client can tell
// where the answer ends: no body by its status, or a Content-Length (an
// answer without body gets "Content-Length: 0").
Forma forma_posible(respuesta* res, Forma pedida) {
    if (pedida == Forma::cierra) return pedida;
    if ((res->estado >= 100 && res->estado < 200) || res->estado == 204 || res->estado == 304) return pedida;
    if (util_buscar_case(res->cabecera, "Content-Length") != nullptr) return pedida;
    if (res->cuerpo != nullptr && res->largo > 0) return Forma::cierra;
    util_agregar_content(res->cabecera, 0);
    return pedida;
}

// HEAD goes where the GET of the same resource goes.
bool metodo_con_proceso(const peticion* pet) {
    return strcmp(pet->metodo, "GET") == 0 || strcmp(pet->metodo, "HEAD") == 0 || strcmp(pet->metodo, "POST") == 0;
}

}  // namespace

const char* razon(int estado) {
    switch (estado) {
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return "Error";
    }
}

std::string responder_error(const Contexto& c, int estado, int* bytes_cuerpo, int reintento, bool head,
                            Forma forma) {
    *bytes_cuerpo = 0;
    respuesta* res = util_respuesta();
    if (res == nullptr) return {};
    res->estado = estado;
    snprintf(res->mensaje, sizeof res->mensaje, "%s", razon(estado));
    char pagina[256];
    int n = snprintf(pagina, sizeof pagina, "<!DOCTYPE html><title>%d %s</title><h1>%d %s</h1>\n", estado,
                     razon(estado), estado, razon(estado));
    res->cuerpo = malloc(static_cast<size_t>(n));
    if (res->cuerpo != nullptr) {
        memcpy(res->cuerpo, pagina, static_cast<size_t>(n));
        res->largo = n;
        util_agregar_content(res->cabecera, n);
        util_agregar(res->cabecera, "Content-Type", "text/html; charset=utf-8");
    }
    if (reintento > 0) util_agregar(res->cabecera, "Retry-After", std::to_string(reintento).c_str());
    // A HEAD gets the head a GET would get, Content-Length included.
    if (head) {
        free(res->cuerpo);
        res->cuerpo = nullptr;
        res->largo = 0;
    }
    *bytes_cuerpo = res->cuerpo != nullptr ? n : 0;
    std::string salida = volcar(c.memoria, res, forma);
    liberar_res(res);
    return salida;
}

namespace {

// A 301 to `destino` with the head of every answer (Date, Server) and no
// body; the connection closes after it.
std::string responder_redireccion(const Contexto& c, const std::string& destino) {
    respuesta* res = util_respuesta();
    if (res == nullptr) return {};
    res->estado = 301;
    snprintf(res->mensaje, sizeof res->mensaje, "%s", "Moved Permanently");
    util_agregar(res->cabecera, "Location", destino.c_str());
    util_agregar_content(res->cabecera, 0);
    std::string salida = volcar(c.memoria, res, Forma::cierra);
    liberar_res(res);
    return salida;
}

}  // namespace

peticion* analizar(const Contexto& c, std::string_view texto) {
    return util_peticion_largo(texto.data(), static_cast<long>(texto.size()), c.param);
}

void liberar_pet(peticion* pet) {
    if (pet != nullptr) {
        util_borrar_pet(pet);
        free(pet);
    }
}

bool ruta_cortada(const peticion* pet) { return strlen(pet->recurso_fisico) >= sizeof pet->recurso_fisico - 1; }

int modulo_de(const std::vector<Modulo>& modulos, const peticion* pet) {
    std::string_view recurso = pet->recurso;
    std::string_view camino = recurso.substr(0, recurso.find('?'));
    for (size_t i = 0; i < modulos.size(); ++i)
        for (const std::string& r : modulos[i].recursos)
            if (camino == r) return static_cast<int>(i);
    return -1;
}

int camino_de(clave_valor* param, const peticion* pet) {
    return metodo_con_proceso(pet) ? util_camino(param, pet) : UTIL_CAMINO_ERRONEO;
}

namespace {

// A static body left in its file by the library: the part the request asks
// for is written to the fresh socket as far as it takes it; for a socket
// that has had something already, the head is rendered to go first.
void enviar_desde_archivo(const Contexto& c, const peticion* pet, respuesta* res, bool estatico, bool head,
                          Forma forma, DesdeArchivo* d, Hecho* h) {
    Parte p{0, res->largo};
    if (estatico && res->estado == 200) p = ajustar_archivo(pet, res, res->largo, head);
    if (head) p.largo = 0;
    h->estado = res->estado;
    h->bytes = p.largo;
    res->largo = p.largo;
    d->hasta = p.desde + p.largo;
    h->forma = forma_posible(res, forma);
    if (d->socket < 0 || p.largo > kCuerpoGrande) {
        d->desde = p.desde;
        d->cabeza = volcar(c.memoria, res, h->forma);
        d->roto = d->cabeza.empty();
        return;
    }
    size_t cabeza = largo_escrito(res, h->forma);
    long escritos = escribir(d->socket, res, p.largo > 0 ? d->fd : -1, p.desde, h->forma);
    d->desde = p.desde + (escritos - static_cast<long>(cabeza));
    // A fresh socket takes any head whole; one that did not is broken.
    d->roto = escritos < static_cast<long>(cabeza);
}

}  // namespace

Hecho atender(const Contexto& c, peticion* pet, Modulo* m, const std::function<Destino(size_t)>& destino,
              const conexion* con, int camino, Forma forma, DesdeArchivo* d) {
    Hecho h;
    respuesta* res = util_respuesta();
    if (res == nullptr) {
        h.estado = 500;
        return h;
    }
    bool head = de_head_a_get(pet);
    bool estatico = false;
    if (m != nullptr) {
        m->get(m->buffer, &m->largo, c.param, m->papp, pet, res);
    } else if (d != nullptr) {
        util_procesar_archivo(-1, c.param, c.mime, pet, res, con, d->umbral, &d->fd);
        estatico = es_archivo_estatico(camino, pet);
        if (d->fd >= 0) {
            enviar_desde_archivo(c, pet, res, estatico, head, forma, d, &h);
            liberar_res(res);
            return h;
        }
    } else {
        // Processing never writes the connection: the host decides where the answer goes.
        util_procesar_conexion(-1, c.param, c.mime, pet, res, con);
        estatico = es_archivo_estatico(camino, pet);
    }
    completar_respuesta(pet, res, estatico, head);
    h.estado = res->estado;
    h.bytes = res->cuerpo != nullptr ? res->largo : 0;
    h.forma = forma_posible(res, forma);
    size_t largo = largo_escrito(res, h.forma);
    Destino donde = destino(largo);
    if (donde.en_memoria) {
        if (!componer(donde.fd, res, h.forma, largo, &h.texto)) h.estado = -1;
    } else if (donde.fd >= 0) {
        h.roto = escribir(donde.fd, res, -1, 0, h.forma) != static_cast<long>(largo);
    } else {
        h.estado = -1;
    }
    liberar_res(res);
    return h;
}

long umbral_desde_archivo(long archivo_grande) {
    return archivo_grande < kSinCopia ? archivo_grande + 1 : kSinCopia;
}

bool desde_archivo(const peticion* pet, int camino, long archivo_grande) {
    if (camino != UTIL_CAMINO_ARCHIVO) return false;
    const char* archivo = pet->recurso_fisico;
    const char* ruta = archivo[0] == '/' ? archivo + 1 : archivo;
    // The loader refuses longer working paths with the not-found page.
    if (strlen(ruta) > 255) return false;
    std::string nombre(ruta);
    switch (tamano_sabido(nombre)) {
        case Tamano::pequeno: return false;
        case Tamano::mediano: return true;
        case Tamano::desconocido: break;
    }
    struct stat st;
    bool mediano = stat(ruta, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= umbral_desde_archivo(archivo_grande);
    tamano_sabido(nombre, mediano ? Tamano::mediano : Tamano::pequeno);
    return mediano;
}

namespace {

// ...and one told 429: a module request is allowed again within a second.
constexpr int kReintentoModulos = 1;

// The library's answer from the loop: written straight to a fresh
// connection when its transport allows and it fits, otherwise composed in
// memory or rendered into the loop's memory file (emptied and reused) and
// sent from there; a client that cannot take it at once keeps that file.
// With `del_archivo` a mid-sized static file goes from the file straight
// to the fresh connection, and what it did not take at once follows from the
// file at the client's pace.
void responder_aqui(Entorno& e, Conexion& k, peticion* pet, int camino, bool del_archivo) {
    bool directo = false;
    int memoria = memoria_del_bucle(e);
    // Only a fresh connection is written straight to: its send buffer is
    // empty, so the writer never meets a full socket.  Otherwise (a kept
    // connection, whose queue an earlier answer may still fill, or TLS,
    // which encrypts from memory) a short answer is composed in memory,
    // costing the one send any write would, and a longer one goes through
    // the memory file; the transport keeps what the socket does not take.
    int socket = k.s.escrita || k.atendidas > 0 ? -1 : k.transporte->directo();
    bool en_memoria = false;
    DesdeArchivo d;
    d.socket = socket;
    d.umbral = umbral_desde_archivo(e.a->archivo_grande);
    Hecho h = atender(*e.c, pet, nullptr, [&](size_t largo) {
        if (socket >= 0 && k.transporte->cabe(largo)) {
            directo = true;
            return Destino{socket};
        }
        if (largo <= kCabeEnMemoria) {
            en_memoria = true;
            return Destino{k.fd, true};
        }
        // Emptied first, never written over: the pages of the last answer
        // sent from it may still sit in a socket's queue (sendfile lends
        // them), and another client would get these bytes in their place.
        memoria = memoria_del_bucle(e);
        if (memoria >= 0 && !preparar(memoria)) memoria = -1;
        return Destino{memoria};
    }, nullptr, camino, k.s.forma, del_archivo ? &d : nullptr);
    k.s.forma = h.forma;
    if (h.roto) {
        if (d.fd >= 0) util_soltar_archivo(d.fd);
        terminar(k);
        return;
    }
    if (d.fd >= 0) {
        registrar_acceso(e.c->log, k.cliente, k.s.enc.linea, h.estado, h.bytes);
        contar_peticion(Via::archivo, h.estado, h.bytes, e.ahora - k.s.inicio);
        if (d.roto || (d.cabeza.empty() && d.desde >= d.hasta)) {
            util_soltar_archivo(d.fd);
            if (d.roto) {
                terminar(k);
                return;
            }
            k.s.listo = e.ahora;
            pasar_a_drenaje(e, k, true);
            return;
        }
        size_t contado = d.cabeza.size();
        empezar_a_escribir(e, k, std::move(d.cabeza), d.fd, d.hasta, contado, d.desde, true);
        return;
    }
    if (h.estado < 0) {
        responder_con_error(e, k, 500);
        return;
    }
    registrar_acceso(e.c->log, k.cliente, k.s.enc.linea, h.estado, h.bytes);
    contar_peticion(Via::estatico, h.estado, h.bytes, e.ahora - k.s.inicio);
    if (directo) {
        k.s.listo = e.ahora;
        pasar_a_drenaje(e, k, true);
        return;
    }
    if (en_memoria) {
        size_t contado = h.texto.size();
        empezar_a_escribir(e, k, std::move(h.texto), -1, 0, contado);
        return;
    }
    off_t largo = lseek(memoria, 0, SEEK_CUR);
    size_t contado = largo > 0 ? static_cast<size_t>(largo) : 0;
    empezar_a_escribir(e, k, {}, memoria, largo > 0 ? largo : 0, contado);
    if (k.s.archivo == memoria && k.estado != Estado::terminada) e.c->memoria = -1;  // now the client's
}

// The library's parse of a request, with its trace held apart.
peticion* analizar_aparte(Entorno& e, Captura& captura, const std::string& texto) {
    if (captura.flujo == nullptr) return analizar(*e.c, texto);
    FILE* traza = stdout;
    fseeko(captura.flujo, 0, SEEK_SET);
    stdout = captura.flujo;
    peticion* pet = analizar(*e.c, texto);
    fflush(captura.flujo);
    stdout = traza;
    return pet;
}

void conservar_traza_del_analisis(const Captura& captura) {
    if (captura.flujo != nullptr && captura.largo > 0) fwrite(captura.texto, 1, captura.largo, stdout);
}

// The status endpoint: a GET or HEAD of server.estado.
bool pide_estado(const Ajustes& a, const peticion* pet) {
    if (a.estado.empty() || (strcmp(pet->metodo, "GET") != 0 && strcmp(pet->metodo, "HEAD") != 0)) return false;
    std::string_view recurso = pet->recurso;
    return recurso.substr(0, recurso.find('?')) == a.estado;
}

// The page to a client of server.estado.desde, the not-found answer to
// any other.  Takes the request's text; `pet` is the caller's.
void responder_estado(const Supervisor& s, Entorno& e, Conexion& k, peticion* pet) {
    soltar_pedido(e, k);
    bool head = de_head_a_get(pet);
    respuesta* res = util_respuesta();
    if (res == nullptr) {
        responder_con_error(e, k, 500);
        return;
    }
    // To anyone else the endpoint does not exist.
    if (en_redes(e.a->estado_desde, k.cliente)) {
        std::string pagina = pagina_de_estado(s, e);
        res->cuerpo = malloc(pagina.size());
        if (res->cuerpo != nullptr) {
            memcpy(res->cuerpo, pagina.data(), pagina.size());
            res->largo = static_cast<long>(pagina.size());
        }
        util_agregar_content(res->cabecera, res->largo);
        util_agregar(res->cabecera, "Content-Type", "text/plain; version=0.0.4; charset=utf-8");
        util_agregar(res->cabecera, "Cache-Control", "no-store");
    } else {
        util_cargar_archivo_noesta(e.c->param, e.c->mime, res);
    }
    long bytes = res->cuerpo != nullptr ? res->largo : 0;
    if (head) {
        free(res->cuerpo);
        res->cuerpo = nullptr;
        res->largo = 0;
        bytes = 0;
    }
    // Kept only when the client can tell where the answer ends.
    if (util_buscar_case(res->cabecera, "Content-Length") == nullptr) k.s.forma = Forma::cierra;
    std::string salida = volcar(memoria_del_bucle(e), res, k.s.forma);
    int estado = res->estado;
    util_borrar_res(res);
    free(res);
    if (salida.empty()) {
        responder_con_error(e, k, 500);
        return;
    }
    registrar_acceso(e.c->log, k.cliente, k.s.enc.linea, estado, bytes);
    contar_peticion(Via::anfitrion, estado, bytes, e.ahora - k.s.inicio);
    size_t contado = salida.size();
    empezar_a_escribir(e, k, std::move(salida), -1, 0, contado);
}

}  // namespace

// The host streams large files; the library does the rest.
void despachar(Supervisor& s, Entorno& e, Captura& captura, Conexion& k) {
    peticion* pet = analizar_aparte(e, captura, k.s.texto);
    // Answered by the loop, so it answers while every worker is busy.
    if (pet != nullptr && pide_estado(*e.a, pet)) {
        conservar_traza_del_analisis(captura);
        responder_estado(s, e, k, pet);
        liberar_pet(pet);
        return;
    }
    // server.tls.redirigir: the plain port sends every request to HTTPS and
    // closes, so nothing more is served in the clear on that connection.
    if (pet != nullptr && e.a->tls_redirigir && !k.transporte->seguro()) {
        conservar_traza_del_analisis(captura);
        k.s.forma = Forma::cierra;
        std::string salida = responder_redireccion(*e.c, destino_https(*e.a, pet));
        liberar_pet(pet);
        soltar_pedido(e, k);
        registrar_acceso(e.c->log, k.cliente, k.s.enc.linea, 301, 0);
        contar_peticion(Via::anfitrion, 301, 0, e.ahora - k.s.inicio);
        size_t contado = salida.size();
        empezar_a_escribir(e, k, std::move(salida), -1, 0, contado);
        return;
    }
    int modulo = pet != nullptr && !ruta_cortada(pet) ? modulo_de(*e.c->modulos, pet) : -1;
    if (modulo >= 0 && !cabe_en_limite(*e.admision, k.cuenta.clave, e.ahora)) {
        ++g_estado.modulos[(*e.c->modulos)[static_cast<size_t>(modulo)].nombre].limitadas;
        conservar_traza_del_analisis(captura);
        liberar_pet(pet);
        responder_con_error(e, k, 429, kReintentoModulos);
        return;
    }
    int camino = pet != nullptr && modulo < 0 && !ruta_cortada(pet) ? camino_de(e.c->param, pet) : UTIL_CAMINO_ERRONEO;
    if (pet != nullptr && !ruta_cortada(pet) && (modulo >= 0 || camino == UTIL_CAMINO_CGI)) {
        // The process that answers parses it again and traces it with the rest.
        liberar_pet(pet);
        if (modulo < 0 && e.a->cgi_prohibido) {
            conservar_traza_del_analisis(captura);
            responder_con_error(e, k, 403);
            return;
        }
        encolar(s, e, k, modulo);
        return;
    }
    conservar_traza_del_analisis(captura);
    if (pet == nullptr) {
        responder_con_error(e, k, 500);
        return;
    }
    if (ruta_cortada(pet)) {
        liberar_pet(pet);
        responder_con_error(e, k, 414);
        return;
    }
    soltar_pedido(e, k);
    responder_aqui(e, k, pet, camino, desde_archivo(pet, camino, e.a->archivo_grande));
    liberar_pet(pet);
}

}  // namespace zs
