// Static files and the MIME table.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "util.h"
#include "util/traza.h"

namespace {

// The longest working path a file is opened by.
constexpr std::size_t kMaxRuta = 255;

struct LineaMime {
    std::string_view sufijo;
    std::string_view tipo;
};

// One line of the MIME table file: the suffix up to the first TAB (the whole
// line, line end included, without one) and the type after that TAB up to
// the line end.  Nothing is trimmed.
LineaMime analizar_linea_mime(std::string_view linea) {
    std::size_t tab = linea.find('\t');
    if (tab == std::string_view::npos) return {linea, {}};
    std::string_view resto = linea.substr(tab + 1);
    return {linea.substr(0, tab), resto.substr(0, resto.find_first_of("\r\n"))};
}

// Drops the body of `res`: the state of a failed load.
int fallar_carga(respuesta* res) {
    std::free(res->cuerpo);
    res->cuerpo = nullptr;
    res->largo = 0;
    return 0;
}

// Reads up to `largo` bytes of `fd` into `destino`, stopping early at end of
// file or on an error; returns the count actually read.
std::size_t leer_hasta(int fd, char* destino, std::size_t largo) {
    std::size_t leidos = 0;
    while (leidos < largo) {
        ssize_t n = read(fd, destino + leidos, largo - leidos);
        if (n > 0) leidos += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    return leidos;
}

}  // namespace

extern "C" {

int util_archivo_existe(const char* archivo) {
    struct stat st;
    return archivo != nullptr && stat(archivo, &st) == 0 ? 1 : 0;
}

void util_cargar_mime(clave_valor* to, const char* archivo) try {
    if (archivo == nullptr) return;
    FILE* f = std::fopen(archivo, "rbe");
    if (f == nullptr) return;
    char linea[1024];
    while (std::fgets(linea, sizeof linea, f) != nullptr) {
        LineaMime l = analizar_linea_mime(linea);
        std::string clave(l.sufijo), valor(l.tipo);
        util_agregar(to, clave.c_str(), valor.c_str());
    }
    std::fclose(f);
} catch (...) {
    // Out of memory: the table keeps the lines added so far.
}

int util_cargar_archivo(respuesta* res, clave_valor* mime, const char* archivo) {
    if (res == nullptr) return 0;
    std::printf("util_cargar_archivo(): antes de fopen() res->cabecera=%p\n", static_cast<void*>(res->cabecera));
    if (archivo == nullptr) return fallar_carga(res);
    const char* ruta = archivo[0] == '/' ? archivo + 1 : archivo;
    if (std::strlen(ruta) > kMaxRuta) return fallar_carga(res);
    char tarchivo[kMaxRuta + 1];
    std::strcpy(tarchivo, ruta);
    zodere4::trazar("util_cargar_archivo(): tarchivo=[%s]\n", {tarchivo});

    // Non-blocking open: a FIFO in the document root must not stop the server.
    int fd = open(tarchivo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fallar_carga(res);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        close(fd);
        return fallar_carga(res);
    }
    std::size_t medido = static_cast<std::size_t>(st.st_size);
    // One spare byte so that an empty file still has a present body.
    char* cuerpo = static_cast<char*>(std::malloc(medido + 1));
    if (cuerpo == nullptr) {
        close(fd);
        return fallar_carga(res);
    }
    // A file that shrank or failed part way sends only what was read.
    std::size_t leidos = leer_hasta(fd, cuerpo, medido);
    close(fd);
    std::free(res->cuerpo);
    res->cuerpo = cuerpo;
    res->largo = static_cast<long>(leidos);

    char tmp[256];
    std::snprintf(tmp, sizeof tmp, "%ld", res->largo);
    std::printf("util_cargar_archivo(): util_agregar_clave() Content-Length: %s res->cabecera=%p\n", tmp,
                static_cast<void*>(res->cabecera));
    util_agregar(res->cabecera, "Content-Length", tmp);
    util_archivo_fhmodif(tmp, sizeof tmp, tarchivo);
    util_agregar(res->cabecera, "Last-Modified", tmp);

    std::printf("util_cargar_archivo(): chequeo mime type\n");
    int encontre = 0;
    for (clave_valor* n = mime; n != nullptr; n = n->siguiente) {
        // The suffix test sees the name as passed in, leading '/' included.
        if (n->clave != nullptr && util_termina_con(archivo, n->clave)) {
            util_agregar(res->cabecera, "Content-Type", n->valor);
            encontre = 1;
            break;
        }
    }
    std::printf("util_cargar_archivo(): fin chequeo mime type, encontre=%d\n", encontre);
    if (!encontre) util_agregar(res->cabecera, "Content-Type", "application/octet-stream");
    std::printf("util_cargar_archivo(): fin\n");
    return 1;
}

void util_cargar_archivo_noesta(clave_valor* param, clave_valor* mime, respuesta* res) {
    if (res == nullptr) return;
    const char* pagina = util_buscar(param, "server.pagina.no.encontrada");
    // Without the setting the loader fails on the null name, trace included,
    // like a page that cannot be opened.
    util_cargar_archivo(res, mime, pagina);
    res->estado = 404;
    std::snprintf(res->mensaje, sizeof res->mensaje, "%s", "Archivo no encontrado");
}

}  // extern "C"
