// Configuration file: key/value lines read once at start-up into a list
// whose newest pair, the file's last setting line, comes first.
#include "util.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr int kLinea = 1024;

bool es_relleno_inicial(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool es_separador(char c) { return c == ' ' || c == '='; }

// Adds the setting of one line (a piece of at most kLinea - 1 characters),
// unless it is too short or a comment.
void leer_linea(std::string_view linea, clave_valor* lista) {
    if (linea.size() < 2 || linea.size() >= kLinea) return;
    size_t i = 0;
    while (i < linea.size() && es_relleno_inicial(linea[i])) ++i;
    if (i < linea.size() && linea[i] == '#') return;
    // Fixed copies: nothing here allocates or throws.
    char clave[kLinea];
    char valor[kLinea];
    size_t n = 0;
    while (i < linea.size() && !es_separador(linea[i])) clave[n++] = linea[i++];
    clave[n] = '\0';
    while (i < linea.size() && es_separador(linea[i])) ++i;
    n = 0;
    while (i < linea.size() && linea[i] != '\n' && linea[i] != '\r') valor[n++] = linea[i++];
    valor[n] = '\0';
    util_agregar(lista, clave, valor);
}

}  // namespace

extern "C" {

ZODERE4_API clave_valor* ws_parametros(int argc, char** argv) {
    (void)argc;
    if (argv == nullptr || argv[0] == nullptr) return nullptr;
    char nombre[256];
    snprintf(nombre, sizeof nombre, "%s.conf", argv[0]);
    printf("ws_parametros: inicio lectura configuracion [%s]...\n", nombre);
    FILE* f = fopen(nombre, "re");
    if (f == nullptr) return nullptr;
    clave_valor* lista = util_nuevo();
    char linea[kLinea];
    while (fgets(linea, sizeof linea, f) != nullptr) leer_linea(linea, lista);
    fclose(f);
    util_listar(lista);
    return lista;
}

ZODERE4_API clave_valor* ws_parametros_archivo(const char* archivo) {
    char* argv[2] = {const_cast<char*>(archivo), nullptr};
    return ws_parametros(1, argv);
}

}  // extern "C"
