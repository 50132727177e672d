// The settings reader and the MIME table reader on any file: every line
// yields a pair whose key and value respect their delimiters.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apoyo.h"
#include "util.h"

namespace {

// Puts the input in one file that each call overwrites; the folder is made on the first call and
// reused. Returns the path without ".conf", the form ws_parametros_archivo is given, so the MIME
// reader's caller adds the extension back.
std::string escribir_temporal(const uint8_t* data, size_t size) {
    static std::string base = [] {
        char plantilla[] = "/tmp/zodere4-fuzz-XXXXXX";
        return std::string(mkdtemp(plantilla)) + "/ajustes";
    }();
    // Mode "wb" truncates, so no tail of a longer earlier input survives into this run.
    FILE* f = fopen((base + ".conf").c_str(), "wb");
    fwrite(data, 1, size, f);
    fclose(f);
    return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    silenciar_traza();
    std::string base = escribir_temporal(data, size);

    clave_valor* ajustes = ws_parametros_archivo(base.c_str());
    PROPIEDAD(ajustes != nullptr);
    // A node with a null key also ends the walk, so a list without pairs passes.
    for (clave_valor* n = ajustes; n != nullptr && n->clave != nullptr; n = n->siguiente) {
        PROPIEDAD(strpbrk(n->clave, " =") == nullptr);
        PROPIEDAD(strpbrk(n->valor, "\r\n") == nullptr);
        // The bound covers both texts together: a 23-byte key leaves at most 1000 bytes of value.
        PROPIEDAD(strlen(n->clave) + strlen(n->valor) <= 1023);
    }
    util_borrar(ajustes);

    clave_valor* mime = util_nuevo();
    util_cargar_mime(mime, (base + ".conf").c_str());
    for (clave_valor* n = mime; n != nullptr && n->clave != nullptr; n = n->siguiente) {
        PROPIEDAD(strchr(n->clave, '\t') == nullptr);
        PROPIEDAD(strpbrk(n->valor, "\r\n") == nullptr);
    }
    util_borrar(mime);
    return 0;
}
