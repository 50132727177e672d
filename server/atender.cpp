// The answering seam: one parsed request in, one answer rendered by the
// library's writer out, in the form its connection takes; the host's own
// answers (errors, the redirect to HTTPS) built with the library's record.
// The loop's routing, its connections and the workers call it; it calls none
// of them.
#include "atender.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ctime>
#include <strings.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "codificacion.h"
#include "compresor.h"
#include "semantica.h"

namespace zs {

void liberar_res(respuesta* res) {
    if (res != nullptr) {
        util_borrar_res(res);
        free(res);
    }
}

namespace {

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

// What the current second knows of a name, so that a busy file pays on
// every answer for neither a stat of its own to choose its road, nor a
// failing stat per coding, nor a walk of the MIME table:
// - its road: small files (and what is not a regular file) go through
//   memory, mid-sized ones are sent from the file; a stale entry only picks
//   another of the roads that give the same bytes;
// - the siblings it was found without, a bit per coding: one made within
//   the second is missed until the next, and the file itself goes out
//   meanwhile, which is always right; a sibling that is there is still
//   checked against its file every time;
// - whether its type is one to compress, for the MIME table and the list
//   it was asked with.
enum class Tamano { desconocido, pequeno, mediano };

struct Sabido {
    Tamano tamano = Tamano::desconocido;
    uint8_t faltan = 0;
    int8_t comprimible = -1;          // -1: not asked yet
    const clave_valor* mime = nullptr;
    const char* tipos = nullptr;
};

// The status of a static file's name, read once under a mark for every
// answer under it (nueva_pasada), and at every answer without one (a
// worker's).  It is read before the library's own look at the file under
// the same mark, so a body is never older than the status: the tag it is
// given names its version or an older one, which a client's next condition
// then fails to match.  Only a file with no siblings takes it: which
// sibling is fresh is decided on the file as it is.
struct EstadoDePasada {
    bool existe;
    struct stat st;
};
unsigned long g_pasada = 0;
std::unordered_map<std::string, EstadoDePasada> g_estados;

bool estado_de(const std::string& nombre, struct stat* st) {
    if (g_pasada == 0) return stat(nombre.c_str(), st) == 0;
    auto [it, nuevo] = g_estados.try_emplace(nombre);
    if (nuevo) it->second.existe = stat(nombre.c_str(), &it->second.st) == 0;
    *st = it->second.st;
    return it->second.existe;
}

// Good until the next call.
Sabido& sabido_de(const std::string& nombre) {
    static std::unordered_map<std::string, Sabido> sabidos;
    static time_t segundo = 0;
    time_t ahora = time(nullptr);
    if (ahora != segundo || sabidos.size() > 4096) {
        sabidos.clear();
        segundo = ahora;
    }
    return sabidos[nombre];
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

// The HTTP date of `t`; null when it cannot be written.  The last one is
// kept: the answers of one file ask for the same date again and again.
const char* fecha_http(time_t t) {
    static time_t dada = -1;
    static char fecha[64];
    if (t == dada) return fecha;
    tm partes{};
    if (gmtime_r(&t, &partes) == nullptr || strftime(fecha, sizeof fecha, "%a, %d %b %Y %H:%M:%S GMT", &partes) == 0) {
        dada = -1;
        return nullptr;
    }
    dada = t;
    return fecha;
}

// The status of the file version whose bytes a static file's 200 carries:
// the open file's when the body stays in it, otherwise the name's, believed
// only when its size and date are those of the body loaded (false for a
// file replaced meanwhile).  `antes`, when given, is the name's status taken
// before the load: the body is then at least as new as the tag, so a
// client can never keep an older body under a newer tag; without it the
// name is looked at now.
bool version_servida(const peticion* pet, const respuesta* res, int archivo, struct stat* st,
                     const struct stat* antes = nullptr) {
    const char* nombre = pet->recurso_fisico[0] == '/' ? pet->recurso_fisico + 1 : pet->recurso_fisico;
    if (archivo < 0 && antes != nullptr) *st = *antes;
    else if ((archivo >= 0 ? fstat(archivo, st) : stat(nombre, st)) != 0) return false;
    if (!S_ISREG(st->st_mode)) return false;
    long largo = archivo >= 0 || res->cuerpo != nullptr ? res->largo : 0;
    if (st->st_size != largo) return false;
    if (archivo < 0) {
        const char* modificado = util_buscar(res->cabecera, "Last-Modified");
        const char* fecha = fecha_http(st->st_mtime);
        if (modificado == nullptr || fecha == nullptr || strcmp(fecha, modificado) != 0) return false;
    }
    return true;
}

// The ETag of a static file's 200, of the version version_servida finds
// (none when it finds none).
void poner_etiqueta(const peticion* pet, respuesta* res, int archivo, const char* variante = nullptr,
                    const struct stat* antes = nullptr) {
    struct stat st;
    if (version_servida(pet, res, archivo, &st, antes))
        util_agregar(res->cabecera, "ETag", etiqueta_de(st, variante).c_str());
}

// Last-Modified of the file version `st`, in place of the one `res` has.
void poner_fecha(respuesta* res, const struct stat& st) {
    const char* fecha = fecha_http(st.st_mtime);
    if (fecha == nullptr) return;
    util_borrar_clave(res->cabecera, "Last-Modified");
    util_agregar(res->cabecera, "Last-Modified", fecha);
}

// server.compresion and its settings, read for each request (checked at
// the start and at every reload).
// Whether the media type `tipo` (its parameters aside) is one of `tipos`:
// a list of types separated by commas or blanks, "text/*" naming a whole
// family.
bool tipo_comprimible(const char* tipos, std::string_view tipo) {
    tipo = tipo.substr(0, tipo.find(';'));
    while (!tipo.empty() && (tipo.back() == ' ' || tipo.back() == '\t')) tipo.remove_suffix(1);
    if (tipo.empty()) return false;
    std::string_view lista = tipos;
    while (!lista.empty()) {
        size_t fin = lista.find_first_of(", \t");
        std::string_view t = lista.substr(0, fin);
        lista = fin == std::string_view::npos ? std::string_view() : lista.substr(fin + 1);
        if (t.empty()) continue;
        if (t.size() >= 2 && t.substr(t.size() - 2) == "/*") {
            t.remove_suffix(1);
            if (tipo.size() > t.size() && strncasecmp(tipo.data(), t.data(), t.size()) == 0) return true;
        } else if (t.size() == tipo.size() && strncasecmp(tipo.data(), t.data(), t.size()) == 0) {
            return true;
        }
    }
    return false;
}

// Files larger than this are sent as they are: compressing one whole would
// hold it and its compressed copy in the loop's memory at once.
constexpr off_t kComprimirHasta = 4L << 20;

// This process's compressed static files.  Every loop is a process of its
// own, with a cache of its own.
CacheComprimidos& cache_del_proceso() {
    static CacheComprimidos cache;
    return cache;
}

// `cuerpo` as the body of `res`, with its Content-Length and the coding
// that made it.  False when memory ran out (`res` untouched).
bool poner_comprimido(respuesta* res, const std::string& cuerpo, Codificacion c) {
    void* nuevo = malloc(cuerpo.empty() ? 1 : cuerpo.size());
    if (nuevo == nullptr) return false;
    memcpy(nuevo, cuerpo.data(), cuerpo.size());
    free(res->cuerpo);
    res->cuerpo = nuevo;
    res->largo = static_cast<long>(cuerpo.size());
    util_borrar_clave(res->cabecera, "Content-Length");
    util_agregar_content(res->cabecera, res->largo);
    util_agregar(res->cabecera, "Content-Encoding", nombre_de(c));
    return true;
}

// A static file's precompressed sibling (a.js.br, a.js.zst, a.js.gz), sent
// in its place to a client that takes its coding.  A sibling counts when it
// is a regular file not older than the file, so a stale one is never sent.
// A file of a compressible type is compressed here instead, to a client
// that takes a coding no sibling of it has.
struct Variante {
    bool varia = false;               // its answers vary by Accept-Encoding: it has a sibling, or may be compressed
    bool elegida = false;             // a sibling stands in for the file
    off_t tamano_elegido = 0;         // ...of these bytes
    bool al_vuelo = false;            // to be compressed here, in `codificacion`
    bool comprimida = false;          // it was: the answer has its body, length, coding and tag
    Codificacion codificacion{};
    std::string original;             // the request's own physical path, while the sibling's stands in it
    struct stat archivo {};           // the file's own status, taken before the load, when `visto`
    bool visto = false;
    Compresion z;
};

// The media type the library gives `nombre`: the first MIME pair whose
// suffix it ends with.
const char* tipo_de(clave_valor* mime, const char* nombre) {
    for (const clave_valor* n = mime; n != nullptr; n = n->siguiente)
        if (n->clave != nullptr && util_termina_con(nombre, n->clave)) return n->valor;
    return "application/octet-stream";
}

bool no_mas_viejo(const struct stat& hermano, const struct stat& archivo) {
    return hermano.st_mtim.tv_sec > archivo.st_mtim.tv_sec ||
           (hermano.st_mtim.tv_sec == archivo.st_mtim.tv_sec && hermano.st_mtim.tv_nsec >= archivo.st_mtim.tv_nsec);
}

// Before the processing: the sibling chosen, if any, takes the place of the
// file's name in `pet`; a sibling on disk wins over compressing.  Ranges are
// of the file itself: a Range request gets neither.
Variante elegir_variante(const Contexto& c, peticion* pet) {
    Variante v;
    v.z = c.compresion;
    if (!v.z.activa) return v;
    const char* fisico = pet->recurso_fisico;
    std::string nombre = fisico[0] == '/' ? fisico + 1 : fisico;
    Sabido& sabido = sabido_de(nombre);
    const uint8_t faltan = sabido.faltan;
    // Whether a sibling may be served is decided against the file as it is
    // now: the status of the pass serves only a file known to have none.
    constexpr uint8_t kSinHermanos = (1u << kCodificaciones) - 1;
    struct stat archivo;
    bool existe = faltan == kSinHermanos ? estado_de(nombre, &archivo) : stat(nombre.c_str(), &archivo) == 0;
    if (!existe || !S_ISREG(archivo.st_mode)) return v;
    bool sirve[kCodificaciones] = {};
    off_t tamanos[kCodificaciones] = {};
    uint8_t faltaron = 0;
    for (int i = 0; i < kCodificaciones; ++i) {
        const auto bit = static_cast<uint8_t>(1u << i);
        if (faltan & bit) continue;
        struct stat st;
        std::string hermano = nombre + sufijo_de(static_cast<Codificacion>(i));
        if (stat(hermano.c_str(), &st) != 0) {
            if (errno == ENOENT) faltaron |= bit;
            continue;
        }
        sirve[i] = S_ISREG(st.st_mode) && no_mas_viejo(st, archivo);
        tamanos[i] = st.st_size;
        v.varia = v.varia || sirve[i];
    }
    sabido.faltan |= faltaron;
    bool comprimible = false;
    if (archivo.st_size >= v.z.minimo && archivo.st_size <= kComprimirHasta) {
        if (sabido.comprimible < 0 || sabido.mime != c.mime || sabido.tipos != v.z.tipos) {
            sabido.comprimible = tipo_comprimible(v.z.tipos, tipo_de(c.mime, fisico)) ? 1 : 0;
            sabido.mime = c.mime;
            sabido.tipos = v.z.tipos;
        }
        comprimible = sabido.comprimible == 1;
    }
    v.varia = v.varia || comprimible;
    v.archivo = archivo;
    v.visto = true;
    if (!v.varia || util_buscar_case(pet->cabecera, "Range") != nullptr) return v;
    Aceptadas a = leer_aceptadas(unir_valores(pet->cabecera, "Accept-Encoding"));
    // What may be compressed gets the coding the client prefers most, from a
    // sibling when one of those it likes best has one.
    int hasta = a.n;
    if (comprimible && a.n > 0) {
        v.al_vuelo = true;
        v.codificacion = a.orden[0];
        hasta = 1;
        while (hasta < a.n && a.q[hasta] == a.q[0]) ++hasta;
    }
    for (int i = 0; i < hasta; ++i) {
        if (!sirve[static_cast<int>(a.orden[i])]) continue;
        std::string hermano = std::string(fisico) + sufijo_de(a.orden[i]);
        if (hermano.size() >= sizeof pet->recurso_fisico - 1) return v;
        v.original = fisico;
        snprintf(pet->recurso_fisico, sizeof pet->recurso_fisico, "%s", hermano.c_str());
        // The sibling is served only as a file, never run as a program.
        if (util_camino(c.param, pet) != UTIL_CAMINO_ARCHIVO) {
            snprintf(pet->recurso_fisico, sizeof pet->recurso_fisico, "%s", v.original.c_str());
            return v;
        }
        v.codificacion = a.orden[i];
        v.elegida = true;
        v.tamano_elegido = tamanos[static_cast<int>(a.orden[i])];
        v.al_vuelo = false;
        return v;
    }
    return v;
}

// A static file's 200 compressed in v.codificacion: from this process's
// cache when it holds the version served, else compressed from the body
// loaded or from `archivo`, the file the library lent (then read whole:
// it is at most kComprimirHasta).  False leaves `res` as it was.
bool comprimir_archivo(const peticion* pet, respuesta* res, int archivo, const Variante& v) {
    struct stat st;
    if (!version_servida(pet, res, archivo, &st)) return false;
    Version version = version_de(st);
    CacheComprimidos& cache = cache_del_proceso();
    cache.limitar(static_cast<size_t>(std::max(v.z.cache, 0L)));
    if (const std::string* hallado = cache.buscar(version, v.codificacion)) {
        if (!poner_comprimido(res, *hallado, v.codificacion)) return false;
    } else {
        std::string leido, comprimido;
        std::string_view datos(static_cast<const char*>(res->cuerpo), res->cuerpo != nullptr ? res->largo : 0);
        if (archivo >= 0) try {
            leido.resize(static_cast<size_t>(st.st_size));
            size_t hecho = 0;
            while (hecho < leido.size()) {
                ssize_t n = pread(archivo, leido.data() + hecho, leido.size() - hecho, static_cast<off_t>(hecho));
                if (n <= 0) return false;
                hecho += static_cast<size_t>(n);
            }
            // Changed while it was read: its bytes are of no one version.
            struct stat despues;
            if (fstat(archivo, &despues) != 0 || despues.st_size != st.st_size ||
                version_de(despues).mtime_ns != version.mtime_ns)
                return false;
            datos = leido;
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (!comprimir(v.codificacion, datos, &comprimido) || !poner_comprimido(res, comprimido, v.codificacion))
            return false;
        cache.guardar(version, v.codificacion, std::move(comprimido));
    }
    util_agregar(res->cabecera, "ETag", etiqueta_de(st, nombre_de(v.codificacion)).c_str());
    return true;
}

// A CGI program's answer compressed, with server.compresion.cgi, when it
// is of a compressible type, has no coding of its own and is over the
// threshold; it then varies by Accept-Encoding.  Never cached: a program's
// answer is its own each time.
void comprimir_cgi(const Contexto& c, const peticion* pet, respuesta* res) {
    const Compresion& z = c.compresion;
    if (!z.activa || !z.cgi || res->cuerpo == nullptr || res->largo < z.minimo || res->estado == 206) return;
    const char* tipo = util_buscar_case(res->cabecera, "Content-Type");
    if (tipo == nullptr || !tipo_comprimible(z.tipos, tipo) || util_buscar_case(res->cabecera, "Content-Encoding"))
        return;
    util_agregar(res->cabecera, "Vary", "Accept-Encoding");
    if (util_buscar_case(pet->cabecera, "Range") != nullptr) return;
    Aceptadas a = leer_aceptadas(unir_valores(pet->cabecera, "Accept-Encoding"));
    std::string comprimido;
    if (a.n == 0 ||
        !comprimir(a.orden[0], {static_cast<const char*>(res->cuerpo), static_cast<size_t>(res->largo)}, &comprimido))
        return;
    // The program's tag names its identity body; the coded one is told apart.
    std::string etiqueta;
    if (const char* e = util_buscar_case(res->cabecera, "ETag")) {
        etiqueta = e;
        if (etiqueta.size() >= 2 && etiqueta.back() == '"')
            etiqueta.insert(etiqueta.size() - 1, std::string("-") + nombre_de(a.orden[0]));
    }
    if (!poner_comprimido(res, comprimido, a.orden[0])) return;
    if (!etiqueta.empty()) {
        for (clave_valor* h = res->cabecera; h != nullptr && h->clave != nullptr; h = h->siguiente)
            if (strcasecmp(h->clave, "ETag") == 0) {
                std::string clave = h->clave;
                util_borrar_clave(res->cabecera, clave.c_str());
                break;
            }
        util_agregar(res->cabecera, "ETag", etiqueta.c_str());
    }
}

// After the processing: the file's name back in `pet`; a sibling's 200
// told as the file's representation in that coding, with its own tag and
// the file's date; and every answer of a file with siblings, or of one that
// may be compressed, says it varies by Accept-Encoding.
void marcar_variante(const Contexto& c, peticion* pet, respuesta* res, int archivo, const Variante& v) {
    if (v.elegida) {
        snprintf(pet->recurso_fisico, sizeof pet->recurso_fisico, "%s", v.original.c_str());
    }
    if (res->estado != 200) return;
    if (v.elegida) {
        // The library named the type by the sibling's suffix.
        util_borrar_clave(res->cabecera, "Content-Type");
        util_agregar(res->cabecera, "Content-Type", tipo_de(c.mime, pet->recurso_fisico));
        util_agregar(res->cabecera, "Content-Encoding", nombre_de(v.codificacion));
        std::string hermano = v.original + sufijo_de(v.codificacion);
        peticion del_hermano{};
        snprintf(del_hermano.recurso_fisico, sizeof del_hermano.recurso_fisico, "%s", hermano.c_str());
        poner_etiqueta(&del_hermano, res, archivo, nombre_de(v.codificacion));
        // Conditions by date are of the file, not of when its sibling was made.
        poner_fecha(res, v.archivo);
    } else if (!v.comprimida) {
        poner_etiqueta(pet, res, archivo, nullptr, v.visto ? &v.archivo : nullptr);
    }
    if (v.varia) util_agregar(res->cabecera, "Vary", "Accept-Encoding");
}

// HEAD goes where the GET of the same resource goes.
bool metodo_con_proceso(const peticion* pet) {
    return strcmp(pet->metodo, "GET") == 0 || strcmp(pet->metodo, "HEAD") == 0 || strcmp(pet->metodo, "POST") == 0;
}

}  // namespace

Compresion compresion_de(clave_valor* param) {
    Compresion z;
    if (const char* v = util_buscar(param, "server.compresion")) z.activa = strcmp(v, "no") != 0;
    if (const char* v = util_buscar(param, "server.compresion.cgi")) z.cgi = strcmp(v, "si") == 0;
    if (const char* v = util_buscar(param, "server.compresion.minimo")) z.minimo = strtol(v, nullptr, 10);
    if (const char* v = util_buscar(param, "server.compresion.cache")) z.cache = strtol(v, nullptr, 10);
    if (const char* v = util_buscar(param, "server.compresion.tipos")) z.tipos = v;
    return z;
}

std::string volcar(int memoria, respuesta* res, Forma forma) {
    std::string texto;
    if (!componer(memoria, res, forma, largo_escrito(res, forma), &texto)) return {};
    return texto;
}

const char* razon(int estado) {
    switch (estado) {
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 429: return "Too Many Requests";
        case 405: return "Method Not Allowed";
        case 412: return "Precondition Failed";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 501: return "Not Implemented";
        case 505: return "HTTP Version Not Supported";
        default: return "Error";
    }
}

void poner_hsts(respuesta* res, long hsts) {
    if (hsts >= 0) util_agregar(res->cabecera, "Strict-Transport-Security", ("max-age=" + std::to_string(hsts)).c_str());
}

std::string responder_error(const Contexto& c, int estado, int* bytes_cuerpo, int reintento, bool head,
                            Forma forma, long hsts) {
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
    if (estado == 405) util_agregar(res->cabecera, "Allow", kMetodosServidos);
    // A HEAD gets the head a GET would get, Content-Length included.
    if (head) {
        free(res->cuerpo);
        res->cuerpo = nullptr;
        res->largo = 0;
    }
    *bytes_cuerpo = res->cuerpo != nullptr ? n : 0;
    poner_hsts(res, hsts);
    std::string salida = volcar(c.memoria, res, forma);
    liberar_res(res);
    return salida;
}

std::string responder_opciones(const Contexto& c, Forma forma, long hsts) {
    respuesta* res = util_respuesta();
    if (res == nullptr) return {};
    util_agregar(res->cabecera, "Allow", kMetodosServidos);
    util_agregar_content(res->cabecera, 0);
    poner_hsts(res, hsts);
    std::string salida = volcar(c.memoria, res, forma);
    liberar_res(res);
    return salida;
}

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
void enviar_desde_archivo(const Contexto& c, peticion* pet, respuesta* res, bool estatico, bool head,
                          Forma forma, long hsts, DesdeArchivo* d, Hecho* h, const Variante& v) {
    Parte p{0, res->largo};
    if (estatico) marcar_variante(c, pet, res, d->fd, v);
    if (estatico && res->estado == 200) p = ajustar_archivo(pet, res, res->largo, head);
    if (head) p.largo = 0;
    h->estado = res->estado;
    h->bytes = p.largo;
    res->largo = p.largo;
    d->hasta = p.desde + p.largo;
    h->forma = forma_posible(res, forma);
    poner_hsts(res, hsts);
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
              const conexion* con, int camino, Forma forma, DesdeArchivo* d, long hsts) {
    Hecho h;
    respuesta* res = util_respuesta();
    if (res == nullptr) {
        h.estado = 500;
        return h;
    }
    bool head = de_head_a_get(pet);
    bool estatico = false;
    Variante v;
    if (m == nullptr && es_archivo_estatico(camino, pet)) v = elegir_variante(c, pet);
    // The road was chosen by the file's size: a sibling too small to be sent
    // from its file is loaded, and a load unchanged comes from memory.
    if (v.elegida && d != nullptr && v.tamano_elegido < d->umbral) d = nullptr;
    if (m != nullptr) {
        m->get(m->buffer, &m->largo, c.param, m->papp, pet, res);
    } else if (d != nullptr) {
        util_procesar_archivo(-1, c.param, c.mime, pet, res, con, d->umbral, &d->fd);
        estatico = es_archivo_estatico(camino, pet);
        // Compressed, the body is in memory: the file goes back.
        if (estatico && v.al_vuelo && res->estado == 200 && d->fd >= 0 && comprimir_archivo(pet, res, d->fd, v)) {
            v.comprimida = true;
            util_soltar_archivo(d->fd);
            d->fd = -1;
        }
        if (d->fd >= 0) {
            enviar_desde_archivo(c, pet, res, estatico, head, forma, hsts, d, &h, v);
            liberar_res(res);
            return h;
        }
    } else {
        // Processing never writes the connection: the host decides where the answer goes.
        util_procesar_conexion(-1, c.param, c.mime, pet, res, con);
        estatico = es_archivo_estatico(camino, pet);
    }
    if (estatico && v.al_vuelo && !v.comprimida && res->estado == 200) v.comprimida = comprimir_archivo(pet, res, -1, v);
    if (estatico) marcar_variante(c, pet, res, -1, v);
    if (m == nullptr && camino == UTIL_CAMINO_CGI) comprimir_cgi(c, pet, res);
    completar_respuesta(pet, res, estatico, head);
    h.estado = res->estado;
    h.bytes = res->cuerpo != nullptr ? res->largo : 0;
    h.forma = forma_posible(res, forma);
    poner_hsts(res, hsts);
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

void nueva_pasada(unsigned long pasada) {
    // A process forked from the loop (a worker) never marks its loads: it
    // must not keep the loop's last look at a file either.
    static const bool olvidada_al_bifurcar = pthread_atfork(nullptr, nullptr, [] {
        g_pasada = 0;
        g_estados.clear();
    }) == 0;
    if (!olvidada_al_bifurcar || pasada == g_pasada) return;
    g_pasada = pasada;
    g_estados.clear();
    util_pasada(pasada);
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
    Sabido& sabido = sabido_de(ruta);
    switch (sabido.tamano) {
        case Tamano::pequeno: return false;
        case Tamano::mediano: return true;
        case Tamano::desconocido: break;
    }
    struct stat st;
    bool mediano = stat(ruta, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= umbral_desde_archivo(archivo_grande);
    sabido.tamano = mediano ? Tamano::mediano : Tamano::pequeno;
    return mediano;
}

}  // namespace zs
