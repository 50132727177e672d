// Request parsing: one lenient pass over the request text with a single
// reading position.  Nothing is rejected; what the text lacks stays empty.
#include "util.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "util/peticion_impl.h"
#include "util/traza.h"

namespace {

constexpr size_t kLimiteCabecera = 1023;

// Function objects, not functions: the scans of the Lector inline them
// instead of calling through a pointer once per byte.
constexpr auto es_blanco = [](char c) { return c == ' '; };
constexpr auto es_fin_de_linea = [](char c) { return c == '\r' || c == '\n'; };

// A reading position over [texto, texto + largo) that never moves past the end.
class Lector {
public:
    Lector(const char* texto, size_t largo) : texto_(texto), largo_(largo) {}

    bool al_final() const { return pos_ >= largo_; }
    char actual() const { return al_final() ? '\0' : texto_[pos_]; }
    size_t posicion() const { return pos_; }
    void avanzar(size_t n) { pos_ = n > largo_ - pos_ ? largo_ : pos_ + n; }

    template <typename Pred>
    void saltar_mientras(Pred pred) {
        while (!al_final() && pred(texto_[pos_])) ++pos_;
    }

    // Copies up to `limite` characters until `para` holds or the text ends;
    // the stop character is neither copied nor consumed.
    template <typename Para, typename Transformar>
    void copiar(char* destino, size_t limite, Para para, Transformar transformar) {
        size_t n = 0;
        while (n < limite && !al_final() && !para(texto_[pos_])) destino[n++] = transformar(texto_[pos_++]);
        destino[n] = '\0';
    }

    template <typename Para>
    void copiar(char* destino, size_t limite, Para para) {
        const char* desde = texto_ + pos_;
        const char* parada = std::find_if(desde, desde + std::min(limite, largo_ - pos_), para);
        size_t n = static_cast<size_t>(parada - desde);
        memcpy(destino, desde, n);
        destino[n] = '\0';
        pos_ += n;
    }

    // copiar until CR or LF: memchr finds each a word at a time.
    void copiar_linea(char* destino, size_t limite) {
        const char* desde = texto_ + pos_;
        size_t n = std::min(limite, largo_ - pos_);
        if (const void* cr = memchr(desde, '\r', n)) n = static_cast<size_t>(static_cast<const char*>(cr) - desde);
        if (const void* lf = memchr(desde, '\n', n)) n = static_cast<size_t>(static_cast<const char*>(lf) - desde);
        memcpy(destino, desde, n);
        destino[n] = '\0';
        pos_ += n;
    }

private:
    const char* texto_;
    size_t largo_;
    size_t pos_ = 0;
};

char a_mayuscula(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

void leer_linea_de_pedido(Lector& lector, peticion* p) {
    lector.copiar(p->metodo, sizeof p->metodo - 1, es_blanco, a_mayuscula);
    lector.saltar_mientras(es_blanco);
    lector.copiar(p->recurso, sizeof p->recurso - 1, es_blanco);
    lector.saltar_mientras(es_blanco);
    lector.copiar(p->protocolo, sizeof p->protocolo - 1, [](char c) { return c == '/'; });
    lector.saltar_mientras([](char c) { return c == '/'; });
    lector.copiar_linea(p->version, sizeof p->version - 1);
    lector.saltar_mientras(es_fin_de_linea);
}

void leer_cabeceras(Lector& lector, clave_valor* cabecera, zodere4::Linea& traza) {
    char clave[kLimiteCabecera + 1];
    char valor[kLimiteCabecera + 1];
    do {
        lector.copiar(clave, kLimiteCabecera, [](char c) { return c == ':'; });
        lector.avanzar(1);
        lector.saltar_mientras(es_blanco);
        lector.copiar_linea(valor, kLimiteCabecera);
        util_agregar(cabecera, clave, valor);
        traza.texto("util_peticion(): [")
            .escapado(clave)
            .texto("]=[")
            .escapado(zodere4::valor_para_traza(clave, valor))
            .texto("]\n");
        lector.avanzar(2);
    } while (!lector.al_final() && !es_fin_de_linea(lector.actual()));
}

// The declared length as atol reads it; a negative value or one whose block
// could never be allocated means no body.
long largo_declarado(clave_valor* cabecera) {
    const char* texto = util_buscar_case(cabecera, "Content-Length");
    if (texto == nullptr) return 0;
    errno = 0;
    long largo = strtol(texto, nullptr, 10);
    if (largo <= 0 || errno == ERANGE || static_cast<unsigned long>(largo) >= PTRDIFF_MAX) return 0;
    return largo;
}

void leer_cuerpo(Lector& lector, const char* texto, size_t fin_del_texto, peticion* p) {
    lector.avanzar(2);
    p->cuerpo = calloc(static_cast<size_t>(p->largo) + 1, 1);
    if (p->cuerpo == nullptr) {
        p->largo = 0;
        return;
    }
    size_t desde = lector.posicion();
    size_t disponibles = fin_del_texto > desde ? fin_del_texto - desde : 0;
    size_t n = std::min(disponibles, static_cast<size_t>(p->largo));
    memcpy(p->cuerpo, texto + desde, n);
}

// Appends `texto` to the field `campo`, which holds `n` characters, cutting
// at the field's width.  Allocation-free, so nothing can throw here.
void anexar(char* campo, size_t ancho, size_t& n, std::string_view texto) {
    size_t k = std::min(texto.size(), ancho - 1 - n);
    memcpy(campo + n, texto.data(), k);
    n += k;
    campo[n] = '\0';
}

}  // namespace

namespace zodere4 {

void mapear_recurso(peticion* p, const AjustesPeticion& a) {
    std::string_view recurso = p->recurso;
    char* fisico = p->recurso_fisico;
    const size_t ancho = sizeof p->recurso_fisico;
    size_t n = 0;
    fisico[0] = '\0';
    if (recurso == "/") {
        anexar(fisico, ancho, n, a.pagina != nullptr ? a.pagina : "");
        return;
    }
    // Browsers send names with blanks or non-ASCII letters encoded; the
    // file system knows them decoded.
    char decodificada[sizeof p->recurso + kMaxIndice];
    size_t largo = 0;
    if (!decodificar_ruta(recurso.substr(0, recurso.find_first_of("?:")),
                          [&](char c) { decodificada[largo++] = c; }))
        return;
    // A folder's index is the file it names: the CGI suffix and the "."
    // apply to it as to any name.
    const char* indice = a.indice;
    if (indice != nullptr && largo > 0 && decodificada[largo - 1] == '/') {
        size_t k = strlen(indice);
        memcpy(decodificada + largo, indice, k);
        largo += k;
    }
    std::string_view ruta(decodificada, largo);
    if (a.extension != nullptr && ruta.ends_with(a.extension)) {
        anexar(fisico, ancho, n, a.directorio != nullptr ? a.directorio : "");
    } else if (ruta.starts_with('/')) {
        anexar(fisico, ancho, n, ".");
    }
    anexar(fisico, ancho, n, ruta);
}

}  // namespace zodere4

namespace {

void trazar_resumen(const peticion* p, zodere4::Linea& traza) {
    traza.texto("metodo: [")
        .escapado(p->metodo)
        .texto("] recurso: [")
        .escapado(p->recurso)
        .texto("] recurso fisico: [")
        .escapado(p->recurso_fisico)
        .texto("] protocolo: [")
        .escapado(p->protocolo)
        .texto("] vesion: [")
        .escapado(p->version)
        .texto("]\n");
    traza.texto("largo: [").numero(p->largo).texto("]\n").texto("cabeceras:\n");
    zodere4::listar(traza, p->cabecera);
}

// The head is read up to `fin_cabeza`; the body may run up to `fin_del_texto`.
peticion* analizar(const char* texto, size_t fin_cabeza, size_t fin_del_texto, clave_valor* param) {
    // Zero-filled, as callers are promised: no byte of an earlier request
    // left in the heap block shows past a text's terminator.
    auto* p = static_cast<peticion*>(calloc(1, sizeof(peticion)));
    if (p == nullptr) return nullptr;
    Lector lector(texto, fin_cabeza);
    leer_linea_de_pedido(lector, p);
    p->cabecera = util_nuevo();
    // The parse's whole trace goes out in one write, at the end.
    zodere4::Linea traza;
    leer_cabeceras(lector, p->cabecera, traza);
    p->largo = largo_declarado(p->cabecera);
    if (p->largo != 0) leer_cuerpo(lector, texto, fin_del_texto, p);
    zodere4::mapear_recurso(p, zodere4::leer_ajustes_peticion(param));
    trazar_resumen(p, traza);
    return p;
}

}  // namespace

extern "C" {

ZODERE4_API peticion* util_peticion(const char* buffer, clave_valor* param) {
    if (buffer == nullptr) buffer = "";
    size_t largo = strlen(buffer);
    return analizar(buffer, largo, largo, param);
}

ZODERE4_API peticion* util_peticion_largo(const char* buffer, long largo, clave_valor* param) {
    if (buffer == nullptr || largo < 0) {
        buffer = "";
        largo = 0;
    }
    size_t total = static_cast<size_t>(largo);
    const void* cero = memchr(buffer, '\0', total);
    size_t fin_cabeza = cero != nullptr ? static_cast<size_t>(static_cast<const char*>(cero) - buffer) : total;
    return analizar(buffer, fin_cabeza, total, param);
}

ZODERE4_API void util_borrar_pet(peticion* p) {
    if (p == nullptr) return;
    if (p->cabecera != nullptr) {
        util_borrar(p->cabecera);
        p->cabecera = nullptr;
    }
    if (p->cuerpo != nullptr) {
        free(p->cuerpo);
        p->cuerpo = nullptr;
        p->largo = 0;
    }
}

ZODERE4_API int util_termina_con(const char* str, const char* suffix) {
    if (str == nullptr || suffix == nullptr) return 0;
    return std::string_view(str).ends_with(suffix) ? 1 : 0;
}

}  // extern "C"
