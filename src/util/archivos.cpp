// Static files and the MIME table.
#include <algorithm>
#include <atomic>
#include <pthread.h>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "util.h"
#include "util/archivos_impl.h"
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

void trazar_antes_de_abrir(zodere4::Linea& traza, const respuesta* res) {
    traza.texto("util_cargar_archivo(): antes de fopen() res->cabecera=").puntero(res->cabecera).texto("\n");
}

void trazar_antes_de_abrir(const respuesta* res) {
    zodere4::Linea traza;
    trazar_antes_de_abrir(traza, res);
}

// The working path a name is opened by: a leading '/' is dropped.
const char* ruta_de(const char* archivo) { return archivo[0] == '/' ? archivo + 1 : archivo; }

// Non-blocking open: a FIFO in the document root must not stop the server.
int abrir_ruta(const char* ruta) { return open(ruta, O_RDONLY | O_NONBLOCK | O_CLOEXEC); }

// Small files are kept after a load with the identity of the version read;
// a later load that finds the same identity by one stat takes the kept
// bytes instead of open, fstat, read and close.  Only a version whose ctime
// is a second older than its load is kept: any change after that sets a
// newer ctime, so a kept version never hides a change.
constexpr std::size_t kMaxGuardado = 128 * 1024;
constexpr std::size_t kMaxGuardados = 256;
constexpr std::size_t kMaxBytesGuardados = 8 * 1024 * 1024;

bool mismo_instante(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool misma_version(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
           mismo_instante(a.st_mtim, b.st_mtim) && mismo_instante(a.st_ctim, b.st_ctim);
}

struct Guardado {
    struct stat st;
    std::string bytes;
    unsigned long visto = 0;  // the host's mark (util_pasada) when st was last found the file's
};

// util_pasada's mark: a version found the file's under it needs no stat
// again while it stays the same; 0, the default: a stat at every load.
std::atomic<unsigned long> g_pasada{0};

unsigned long pasada() { return g_pasada.load(std::memory_order_relaxed); }

// True with the status `st` of the kept version, known the file's under
// the mark in force: no stat needed.
template <typename Kept>
bool visto_ya(const Kept& k, struct stat* st) {
    const unsigned long p = pasada();
    if (p == 0 || k.visto != p) return false;
    *st = k.st;
    return true;
}

struct Guardados {
    std::mutex cerrojo;  // a host may load from several threads
    std::unordered_map<std::string, Guardado> por_ruta;
    std::size_t bytes = 0;
};

Guardados& guardados() {
    static Guardados* g = new Guardados;  // never destroyed: loads may run at exit
    return *g;
}

// A copy of the kept bytes of `ruta` into `a`, if they are still the file's.
bool buscar_guardado(const char* ruta, zodere4::Abierto* a) try {
    struct stat st;
    Guardados& g = guardados();
    bool sabido;
    {
        std::lock_guard<std::mutex> l(g.cerrojo);
        auto it = g.por_ruta.find(ruta);
        if (it == g.por_ruta.end()) return false;
        sabido = visto_ya(it->second, &st);
    }
    if (!sabido && (stat(ruta, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxGuardado))
        return false;
    std::lock_guard<std::mutex> l(g.cerrojo);
    auto it = g.por_ruta.find(ruta);
    if (it == g.por_ruta.end() || !misma_version(it->second.st, st)) return false;
    it->second.visto = pasada();
    const std::string& bytes = it->second.bytes;
    // One spare byte, as the loader's own buffer.
    a->cuerpo = static_cast<char*>(std::malloc(bytes.size() + 1));
    if (a->cuerpo == nullptr) return false;
    std::memcpy(a->cuerpo, bytes.data(), bytes.size());
    a->largo = bytes.size();
    a->st = st;
    return true;
} catch (...) {
    return false;  // out of memory for the key: the file is read as usual
}

void guardar(const char* ruta, const struct stat& st, const char* cuerpo, std::size_t largo) try {
    if (!S_ISREG(st.st_mode) || largo != static_cast<std::size_t>(st.st_size) || largo > kMaxGuardado) return;
    timespec ahora{};
    if (clock_gettime(CLOCK_REALTIME, &ahora) != 0) return;
    timespec viejo = st.st_ctim;
    viejo.tv_sec += 1;
    if (viejo.tv_sec > ahora.tv_sec || (viejo.tv_sec == ahora.tv_sec && viejo.tv_nsec >= ahora.tv_nsec)) return;
    Guardado nuevo{st, std::string(cuerpo, largo), pasada()};
    Guardados& g = guardados();
    std::lock_guard<std::mutex> l(g.cerrojo);
    auto it = g.por_ruta.find(ruta);
    if (it != g.por_ruta.end()) {
        g.bytes -= it->second.bytes.size();
        g.por_ruta.erase(it);
    }
    if (g.por_ruta.size() >= kMaxGuardados || g.bytes + largo > kMaxBytesGuardados) {
        g.por_ruta.clear();
        g.bytes = 0;
    }
    g.por_ruta.emplace(ruta, std::move(nuevo));
    g.bytes += largo;
} catch (...) {
    // Out of memory: the file is simply not kept.
}

// Files whose bodies are sent from the file are kept open: a later load
// that finds the same version by one stat lends the kept descriptor instead
// of open, fstat and close.  The bytes are read from the file when sent, so
// a kept descriptor never serves stale bytes; the stat keeps the headers
// true.  A descriptor is closed only once every loan of it came back.
// Bounded in number and size, since a kept descriptor holds on to a file
// removed meanwhile until it is dropped.
constexpr std::size_t kMaxAbiertos = 64;
constexpr off_t kMaxTamanoAbierto = 4 * 1024 * 1024;

struct Prestable {
    struct stat st;
    int fd;
    int prestamos;  // loans not yet given back
    unsigned long visto = 0;  // as Guardado::visto
};

struct Abiertos {
    std::mutex cerrojo;
    std::unordered_map<std::string, Prestable> por_ruta;
    std::vector<Prestable> retirados;  // dropped versions whose loans are still out
    unsigned generacion = 0;                 // of the process that filled it
};

// Bumped in a forked child: what the parent kept is the parent's.
std::atomic<unsigned> g_generacion{0};

Abiertos& abiertos() {
    static Abiertos* a = [] {
        pthread_atfork(nullptr, nullptr, [] { g_generacion.fetch_add(1, std::memory_order_relaxed); });
        return new Abiertos;  // never destroyed: loads may run at exit
    }();
    return *a;
}

// A version no longer kept: closed now, or when its last loan comes back.
void retirar(Abiertos& a, const Prestable& e) {
    if (e.prestamos > 0) a.retirados.push_back(e);
    else close(e.fd);
}

void vaciar(Abiertos& a) {
    a.retirados.reserve(a.retirados.size() + a.por_ruta.size());  // may throw: before any change
    for (auto& [ruta, e] : a.por_ruta) retirar(a, e);
    a.por_ruta.clear();
}

// Abiertos of this process, under its lock.  A forked child forgets the
// parent's descriptors without closing them: a host may have closed its
// inherited ones and opened others under the same numbers.
std::unique_lock<std::mutex> tomar_abiertos(Abiertos& a) {
    std::unique_lock<std::mutex> l(a.cerrojo);
    unsigned g = g_generacion.load(std::memory_order_relaxed);
    if (a.generacion != g) {
        a.por_ruta.clear();
        a.retirados.clear();
        a.generacion = g;
    }
    return l;
}

bool se_guarda_abierto(const struct stat& st, long umbral) {
    return S_ISREG(st.st_mode) && st.st_size >= umbral && st.st_size <= kMaxTamanoAbierto;
}

// A loan of the kept descriptor of `ruta`, if it is still the file's.
bool buscar_abierto(const char* ruta, long umbral, zodere4::Abierto* a) try {
    struct stat st;
    Abiertos& g = abiertos();
    bool sabido;
    {
        auto l = tomar_abiertos(g);
        auto it = g.por_ruta.find(ruta);
        if (it == g.por_ruta.end()) return false;
        sabido = visto_ya(it->second, &st);
    }
    bool existe = sabido || stat(ruta, &st) == 0;
    auto l = tomar_abiertos(g);
    auto it = g.por_ruta.find(ruta);
    if (it == g.por_ruta.end()) return false;
    if (!existe || !se_guarda_abierto(st, umbral) || !misma_version(it->second.st, st)) {
        retirar(g, it->second);
        g.por_ruta.erase(it);
        return false;
    }
    it->second.visto = pasada();
    ++it->second.prestamos;
    a->fd = it->second.fd;
    a->st = st;
    a->con_st = true;
    return true;
} catch (...) {
    return false;  // out of memory for the key: the file is opened as usual
}

// Keeps `fd`, just opened for `ruta` and lent to the caller, when it may be.
void guardar_abierto(const char* ruta, const struct stat& st, int fd, long umbral) try {
    if (!se_guarda_abierto(st, umbral)) return;
    Abiertos& g = abiertos();
    auto l = tomar_abiertos(g);
    if (g.por_ruta.count(ruta) != 0) return;
    if (g.por_ruta.size() >= kMaxAbiertos) vaciar(g);
    g.por_ruta.emplace(ruta, Prestable{st, fd, 1, pasada()});
} catch (...) {
    // Out of memory: the file is simply not kept, and closed when given back.
}

// A descriptor given back: a loan of a kept one, or the caller's to close.
void devolver(int fd) {
    if (fd < 0) return;
    Abiertos& g = abiertos();
    auto l = tomar_abiertos(g);
    for (auto& [ruta, e] : g.por_ruta) {
        if (e.fd == fd && e.prestamos > 0) {
            --e.prestamos;
            return;
        }
    }
    for (auto r = g.retirados.begin(); r != g.retirados.end(); ++r) {
        if (r->fd != fd) continue;
        if (--r->prestamos <= 0) {
            close(fd);
            g.retirados.erase(r);
        }
        return;
    }
    close(fd);
}

// The headers of a loaded body, with the loader's trace.
int completar_carga(respuesta* res, clave_valor* mime, const char* archivo, const struct stat& st) {
    char tmp[256];
    *std::to_chars(tmp, tmp + sizeof tmp - 1, res->largo).ptr = '\0';
    zodere4::Linea traza;
    traza.texto("util_cargar_archivo(): util_agregar_clave() Content-Length: ")
        .texto(tmp)
        .texto(" res->cabecera=")
        .puntero(res->cabecera)
        .texto("\n");
    util_agregar(res->cabecera, "Content-Length", tmp);
    zodere4::fecha_http(tmp, sizeof tmp, st.st_mtime);
    util_agregar(res->cabecera, "Last-Modified", tmp);

    traza.texto("util_cargar_archivo(): chequeo mime type\n");
    int encontre = 0;
    for (clave_valor* n = mime; n != nullptr; n = n->siguiente) {
        // The suffix test sees the name as passed in, leading '/' included.
        if (n->clave != nullptr && util_termina_con(archivo, n->clave)) {
            util_agregar(res->cabecera, "Content-Type", n->valor);
            encontre = 1;
            break;
        }
    }
    traza.texto("util_cargar_archivo(): fin chequeo mime type, encontre=").numero(encontre).texto("\n");
    if (!encontre) util_agregar(res->cabecera, "Content-Type", "application/octet-stream");
    traza.texto("util_cargar_archivo(): fin\n");
    return 1;
}

// The loader after its open: one fstat gives type, size and Last-Modified,
// and the body is read into a buffer of exactly that size, unless it may
// stay in the file.
int cargar_desde(respuesta* res, clave_valor* mime, const char* archivo, int fd,
                 const zodere4::SinCopia* sin_copia = nullptr, const struct stat* conocido = nullptr) {
    struct stat st;
    if (conocido != nullptr) st = *conocido;
    else if (fstat(fd, &st) != 0) st.st_mode = 0;
    if (!S_ISREG(st.st_mode) || st.st_size < 0) {
        if (conocido != nullptr) devolver(fd);
        else close(fd);
        return fallar_carga(res);
    }
    if (sin_copia != nullptr && st.st_size >= sin_copia->umbral) {
        if (conocido == nullptr) guardar_abierto(ruta_de(archivo), st, fd, sin_copia->umbral);
        std::free(res->cuerpo);
        res->cuerpo = nullptr;
        res->largo = static_cast<long>(st.st_size);
        *sin_copia->fd = fd;
        return completar_carga(res, mime, archivo, st);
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
    guardar(ruta_de(archivo), st, cuerpo, leidos);
    std::free(res->cuerpo);
    res->cuerpo = cuerpo;
    res->largo = static_cast<long>(leidos);
    return completar_carga(res, mime, archivo, st);
}

// The loader with a kept version: its copy becomes the body.
int cargar_guardado(respuesta* res, clave_valor* mime, const char* archivo, zodere4::Abierto& a) {
    std::free(res->cuerpo);
    res->cuerpo = a.cuerpo;
    res->largo = static_cast<long>(a.largo);
    a.cuerpo = nullptr;
    return completar_carga(res, mime, archivo, a.st);
}

}  // namespace

namespace zodere4 {

bool abrir_archivo(const char* archivo, Abierto* a, const SinCopia* sin_copia) {
    a->fd = -1;
    a->cuerpo = nullptr;
    a->con_st = false;
    if (archivo == nullptr) return false;
    const char* ruta = ruta_de(archivo);
    if (std::strlen(ruta) > kMaxRuta) return false;
    if (sin_copia == nullptr ? buscar_guardado(ruta, a) : buscar_abierto(ruta, sin_copia->umbral, a)) return true;
    a->fd = abrir_ruta(ruta);
    return a->fd >= 0;
}

int cargar_archivo_abierto(respuesta* res, clave_valor* mime, const char* archivo, Abierto& a,
                           const SinCopia* sin_copia) {
    if (res == nullptr) {
        if (a.con_st) devolver(a.fd);
        else if (a.fd >= 0) close(a.fd);
        std::free(a.cuerpo);
        return 0;
    }
    {
        // Both lines in one write: the load's own lines follow.
        Linea traza;
        trazar_antes_de_abrir(traza, res);
        traza.texto("util_cargar_archivo(): tarchivo=[").escapado(ruta_de(archivo)).texto("]\n");
    }
    if (a.cuerpo != nullptr) return cargar_guardado(res, mime, archivo, a);
    return cargar_desde(res, mime, archivo, a.fd, sin_copia, a.con_st ? &a.st : nullptr);
}

}  // namespace zodere4

extern "C" {

ZODERE4_API void util_pasada(unsigned long marca) {
    // A forked process is another host: it starts without a mark, or its
    // loads would trust the parent's last look for ever.
    static const bool olvidada_al_bifurcar =
        pthread_atfork(nullptr, nullptr, [] { g_pasada.store(0, std::memory_order_relaxed); }) == 0;
    g_pasada.store(olvidada_al_bifurcar ? marca : 0, std::memory_order_relaxed);
}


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
    trazar_antes_de_abrir(res);
    if (archivo == nullptr) return fallar_carga(res);
    const char* ruta = ruta_de(archivo);
    if (std::strlen(ruta) > kMaxRuta) return fallar_carga(res);
    zodere4::trazar("util_cargar_archivo(): tarchivo=[%s]\n", {ruta});
    zodere4::Abierto guardado;
    if (buscar_guardado(ruta, &guardado)) return cargar_guardado(res, mime, archivo, guardado);
    int fd = abrir_ruta(ruta);
    if (fd < 0) return fallar_carga(res);
    return cargar_desde(res, mime, archivo, fd);
}

void util_soltar_archivo(int archivo) { devolver(archivo); }

void util_cargar_archivo_noesta(clave_valor* param, clave_valor* mime, respuesta* res) {
    if (res == nullptr) return;
    zodere4::cargar_no_encontrado(util_buscar(param, "server.pagina.no.encontrada"), mime, res);
}

}  // extern "C"

namespace zodere4 {

void cargar_no_encontrado(const char* pagina, clave_valor* mime, respuesta* res) {
    if (res == nullptr) return;
    // Without the setting the loader fails on the null name, trace included,
    // like a page that cannot be opened.
    util_cargar_archivo(res, mime, pagina);
    res->estado = 404;
    std::snprintf(res->mensaje, sizeof res->mensaje, "%s", "Archivo no encontrado");
}

}  // namespace zodere4
