// The routing of one whole request the loop has read: to the module that
// owns its path, to a CGI worker, or answered here through the answering
// seam (atender.h); the status page and the redirect to HTTPS are the
// loop's own.
#include "despacho.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "atender.h"
#include "contadores.h"
#include "origen.h"
#include "pagina_estado.h"
#include "registro.h"
#include "semantica.h"
#include "tls.h"

namespace zs {
namespace {

// The memory file emptied, to render an answer into from its start.
bool preparar(int memoria) { return ftruncate(memoria, 0) == 0 && lseek(memoria, 0, SEEK_SET) == 0; }

// A client told 429 may make a module request again within a second.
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
    }, nullptr, camino, k.s.forma, del_archivo ? &d : nullptr, k.hsts);
    k.s.forma = h.forma;
    if (h.roto) {
        if (d.fd >= 0) util_soltar_archivo(d.fd);
        terminar(k);
        return;
    }
    if (d.fd >= 0) {
        anotar(e, k, Via::archivo, h.estado, h.bytes);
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
    anotar(e, k, Via::estatico, h.estado, h.bytes);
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
    if (k.s.archivo == memoria && k.etapa != Etapa::terminada) e.c->memoria = -1;  // now the client's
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
void responder_estado(const Cuadrilla& s, Entorno& e, Conexion& k, peticion* pet) {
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
    poner_hsts(res, k.hsts);
    std::string salida = volcar(memoria_del_bucle(e), res, k.s.forma);
    int estado = res->estado;
    util_borrar_res(res);
    free(res);
    if (salida.empty()) {
        responder_con_error(e, k, 500);
        return;
    }
    responder_texto(e, k, Via::anfitrion, estado, bytes, std::move(salida));
}

}  // namespace

// The host streams large files; the library does the rest.
void despachar(Cuadrilla& s, Entorno& e, Captura& captura, Conexion& k) {
    nueva_pasada(e.lecturas + 1);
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
    // OPTIONS * names no resource to redirect to: it is answered here.
    if (pet != nullptr && e.a->tls_redirigir && !k.transporte->seguro() && strcmp(pet->recurso, "*") != 0) {
        conservar_traza_del_analisis(captura);
        k.s.forma = Forma::cierra;
        std::string salida = responder_redireccion(*e.c, destino_https(*e.a, pet));
        liberar_pet(pet);
        soltar_pedido(e, k);
        responder_texto(e, k, Via::anfitrion, 301, 0, std::move(salida));
        return;
    }
    int modulo = pet != nullptr && !ruta_cortada(pet) ? modulo_de(*e.c->modulos, pet) : -1;
    if (modulo >= 0 && !cabe_en_limite(*e.admision, k.cuenta.clave, e.ahora)) {
        ++g_contadores.modulos[(*e.c->modulos)[static_cast<size_t>(modulo)].nombre].limitadas;
        conservar_traza_del_analisis(captura);
        liberar_pet(pet);
        responder_con_error(e, k, 429, kReintentoModulos);
        return;
    }
    int camino = pet != nullptr && modulo < 0 && !ruta_cortada(pet) ? camino_de(e.c->param, pet) : UTIL_CAMINO_ERRONEO;
    // Methods the library has no road for are the host's: it knows them
    // from the request as sent.  A module's own paths take every method.
    if (pet != nullptr && modulo < 0 && camino == UTIL_CAMINO_ERRONEO) {
        if (int estado = estado_del_metodo(k.s.texto); estado != 0) {
            conservar_traza_del_analisis(captura);
            liberar_pet(pet);
            if (estado != 200) {
                responder_con_error(e, k, estado);
                return;
            }
            std::string salida = responder_opciones(*e.c, k.s.forma, k.hsts);
            if (salida.empty()) {
                responder_con_error(e, k, 500);
                return;
            }
            soltar_pedido(e, k);
            responder_texto(e, k, Via::anfitrion, 200, 0, std::move(salida));
            return;
        }
    }
    if (pet != nullptr && !ruta_cortada(pet) && (modulo >= 0 || camino == UTIL_CAMINO_CGI)) {
        // The process that answers parses it again and traces it with the
        // rest: a parse costs about half a microsecond, against half a
        // millisecond for a CGI program's start, and handing the record over
        // would copy its fields and lists through the channel instead.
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
