// Key/value list: a singly linked list known by the address of its head node,
// newest pair first.  The head never moves, so records may keep its address.
#include "util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "util/traza.h"

namespace {

// Header lists hold keys with few first letters in common, so most nodes
// are passed over on their first byte, without a call.
struct Exacta {
    static bool puede_ser(unsigned char a, unsigned char b) { return a == b; }
    static int comparar(const char* a, const char* b) { return strcmp(a, b); }
};

struct SinCaso {
    // Only ASCII letters are folded here; other bytes go on to strcasecmp,
    // which decides as it always did.
    static bool puede_ser(unsigned char a, unsigned char b) {
        if (a == b || ((a | b) & 0x80) != 0) return true;
        a |= 0x20;
        return a == (b | 0x20) && a >= 'a' && a <= 'z';
    }
    static int comparar(const char* a, const char* b) { return strcasecmp(a, b); }
};

template <typename Modo>
char* buscar_con(clave_valor* lista, const char* clave) {
    if (lista == nullptr || clave == nullptr) return nullptr;
    const unsigned char primera = static_cast<unsigned char>(clave[0]);
    for (clave_valor* n = lista; n != nullptr; n = n->siguiente) {
        if (n->clave != nullptr && Modo::puede_ser(static_cast<unsigned char>(n->clave[0]), primera) &&
            Modo::comparar(n->clave, clave) == 0)
            return n->valor;
    }
    return nullptr;
}

// Each text is a block of its own, as strdup makes it: a caller may free a
// stored key or value and put its own strdup copy in its place.
void liberar_textos(clave_valor* n) {
    free(n->clave);
    free(n->valor);
    n->clave = nullptr;
    n->valor = nullptr;
}

}  // namespace

extern "C" {

ZODERE4_API clave_valor* util_nuevo(void) {
    return static_cast<clave_valor*>(calloc(1, sizeof(clave_valor)));
}

ZODERE4_API void util_borrar(clave_valor* lista) {
    while (lista != nullptr) {
        clave_valor* siguiente = lista->siguiente;
        liberar_textos(lista);
        free(lista);
        lista = siguiente;
    }
}

ZODERE4_API void util_agregar(clave_valor* lista, const char* clave, const char* valor) {
    if (lista == nullptr || clave == nullptr || valor == nullptr) return;
    // Out of memory, the list is left as it was.
    char* copia_clave = strdup(clave);
    char* copia_valor = strdup(valor);
    if (copia_clave == nullptr || copia_valor == nullptr) {
        free(copia_clave);
        free(copia_valor);
        return;
    }
    if (lista->clave != nullptr) {
        // The head keeps its address: its pair moves into a new second node.
        auto* viejo = static_cast<clave_valor*>(malloc(sizeof(clave_valor)));
        if (viejo == nullptr) {
            free(copia_clave);
            free(copia_valor);
            return;
        }
        *viejo = *lista;
        lista->siguiente = viejo;
    }
    lista->clave = copia_clave;
    lista->valor = copia_valor;
}

ZODERE4_API void util_agregar_content(clave_valor* lista, long valor) {
    util_borrar_clave(lista, "Content-Length");
    char texto[50];
    snprintf(texto, sizeof texto, "%ld", valor);
    util_agregar(lista, "Content-Length", texto);
}

ZODERE4_API void util_borrar_clave(clave_valor* lista, const char* clave) {
    if (lista == nullptr || clave == nullptr) return;
    clave_valor* previo = nullptr;
    for (clave_valor* n = lista; n != nullptr; previo = n, n = n->siguiente) {
        if (n->clave == nullptr || strcmp(n->clave, clave) != 0) continue;
        clave_valor* sucesor = n->siguiente;
        liberar_textos(n);
        if (n == lista) {
            if (sucesor != nullptr) {
                // The successor's texts now belong to the head.
                *lista = *sucesor;
                free(sucesor);
            }
        } else {
            previo->siguiente = sucesor;
            free(n);
        }
        return;
    }
}

ZODERE4_API char* util_buscar(clave_valor* lista, const char* clave) {
    return buscar_con<Exacta>(lista, clave);
}

ZODERE4_API char* util_buscar_case(clave_valor* lista, const char* clave) {
    return buscar_con<SinCaso>(lista, clave);
}

ZODERE4_API char* util_buscar_default(clave_valor* lista, const char* clave, char* defecto) {
    char* valor = util_buscar(lista, clave);
    return valor != nullptr ? valor : defecto;
}

ZODERE4_API char* util_buscar_case_default(clave_valor* lista, const char* clave, char* defecto) {
    char* valor = util_buscar_case(lista, clave);
    return valor != nullptr ? valor : defecto;
}

ZODERE4_API void util_listar(clave_valor* lista) {
    zodere4::Linea linea;
    zodere4::listar(linea, lista);
}

}  // extern "C"

namespace zodere4 {

void listar(Linea& linea, const clave_valor* lista) {
    if (!g_traza_activa) return;
    for (const clave_valor* n = lista; n != nullptr; n = n->siguiente)
        linea.texto("clave [")
            .escapado_o_nulo(n->clave)
            .texto("]=[")
            .escapado_o_nulo(valor_para_traza(n->clave, n->valor))
            .texto("]\n");
}

}  // namespace zodere4
