// Dispatch of one whole request: to the module that owns its path, or to the
// library's processing; the answer is rendered by the library's writer.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "servidor.h"

namespace zs {
namespace {

Modulo* modulo_para(std::vector<Modulo>& modulos, std::string_view recurso) {
    std::string_view camino = recurso.substr(0, recurso.find('?'));
    for (Modulo& m : modulos)
        for (const std::string& r : m.recursos)
            if (m.iniciado && camino == r) return &m;
    return nullptr;
}

// The writer renders into a memory file, so the loop can send the bytes at
// the client's pace without the library ever blocking on a slow reader.
std::string volcar(int memoria, respuesta* res) {
    if (ftruncate(memoria, 0) != 0 || lseek(memoria, 0, SEEK_SET) < 0) return {};
    util_enviar_respuesta(memoria, res);
    off_t largo = lseek(memoria, 0, SEEK_CUR);
    if (largo <= 0) return {};
    std::string salida(static_cast<size_t>(largo), '\0');
    size_t hecho = 0;
    while (hecho < salida.size()) {
        ssize_t n = pread(memoria, salida.data() + hecho, salida.size() - hecho, static_cast<off_t>(hecho));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        hecho += static_cast<size_t>(n);
    }
    return salida;
}

void liberar(peticion* pet, respuesta* res) {
    if (pet != nullptr) {
        util_borrar_pet(pet);
        free(pet);
    }
    if (res != nullptr) {
        util_borrar_res(res);
        free(res);
    }
}

}  // namespace

const char* razon(int estado) {
    switch (estado) {
        case 400: return "Bad Request";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 505: return "HTTP Version Not Supported";
        default: return "Error";
    }
}

std::string responder_error(const Contexto& c, int estado, int* bytes_cuerpo) {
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
    *bytes_cuerpo = res->cuerpo != nullptr ? n : 0;
    std::string salida = volcar(c.memoria, res);
    liberar(nullptr, res);
    return salida;
}

std::string atender(const Contexto& c, const std::string& texto, int* estado, long* bytes) {
    peticion* pet = util_peticion_largo(texto.data(), static_cast<long>(texto.size()), c.param);
    respuesta* res = util_respuesta();
    if (pet == nullptr || res == nullptr) {
        liberar(pet, res);
        int n = 0;
        *estado = 500;
        std::string salida = responder_error(c, 500, &n);
        *bytes = n;
        return salida;
    }
    // The physical path is kept to its field's width; one that fills it may
    // have been cut, and a cut path names another file or program.
    if (strlen(pet->recurso_fisico) >= sizeof pet->recurso_fisico - 1) {
        liberar(pet, res);
        int n = 0;
        *estado = 414;
        std::string salida = responder_error(c, 414, &n);
        *bytes = n;
        return salida;
    }
    bool head = de_head_a_get(pet);
    bool estatico = false;
    // Nothing buffered may be copied into a forked CGI child.
    fflush(stdout);
    if (Modulo* m = modulo_para(*c.modulos, pet->recurso)) {
        m->get(m->buffer, &m->largo, c.param, m->papp, pet, res);
    } else {
        // Processing never writes the connection: the loop sends the answer.
        util_procesar(-1, c.param, c.mime, pet, res);
        estatico = es_archivo_estatico(c.param, pet);
    }
    completar_respuesta(pet, res, estatico, head);
    // The trace of one request is out before the next one starts.
    fflush(stdout);
    *estado = res->estado;
    *bytes = res->cuerpo != nullptr ? res->largo : 0;
    std::string salida = volcar(c.memoria, res);
    liberar(pet, res);
    return salida;
}

}  // namespace zs
