// The host's own settings: defaults, checks and paths, and the checks of
// start-up that `-t` runs alone.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sstream>
#include <tuple>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "origen.h"
#include "servidor.h"
#include "tls.h"
#include "ajustes.h"
#include "compartida.h"
#include "procesadores.h"

namespace zs {
namespace {

constexpr char kPrograma[] = "zodere4-server";

// What the library reads without a default must be there before any request.
constexpr const char* kObligatorios[] = {"server.puerto", "server.raiz", "server.pagina",
                                         "server.pagina.no.encontrada", "server.directorio.cgi"};

// Every key the host or the library reads, but the library's numbers, which
// are refused with a blank after them; a blank at the end of one of these
// values is part of the value, which is seldom what was meant.
constexpr const char* kConocidas[] = {
    "server.direccion", "server.puerto", "server.raiz", "server.mime", "server.log.accesos", "server.log.formato",
    "server.traza", "server.pid", "server.max.cabecera", "server.max.cuerpo", "server.tiempo.espera", "server.max.conexiones",
    "server.max.conexiones.ip", "server.limite.modulos",
    "server.cgi.procesos", "server.cgi.cola", "server.procesos.red", "server.archivo.grande", "server.max.memoria",
    "server.max.memoria.ip", "server.pagina",
    "server.pagina.no.encontrada", "server.cgi.extension", "server.directorio.cgi", "server.cgi.estandar",
    "server.usuario", "server.grupo", "server.permitir.root", "server.conexion.persistente",
    "server.conexion.max.peticiones", "server.conexion.espera", "server.proxy.desde", "server.estado",
    "server.estado.desde", "server.indice", "server.compresion", "server.compresion.tipos", "server.compresion.minimo",
    "server.compresion.cache", "server.compresion.cgi", "server.http2", "server.http2.claro", "server.http2.flujos",
    "app4.cuentas"};

// Descriptors one connection may hold at once: its socket and the file or
// memory file of its answer.
constexpr long kPorConexion = 2;
// Kept for the server itself whatever the connections hold: standard
// descriptors, listening socket, epoll, signal pipe, logs, memory files, and
// what serving one request opens (a file, the pipes of a CGI program).
constexpr long kReserva = 64;

// The name buffer of the library's settings reader, its zero byte included.
constexpr size_t kNombreAjustes = 256;

bool termina_en_blanco(std::string_view v) { return !v.empty() && (v.back() == ' ' || v.back() == '\t'); }

std::string fuera_de_rango(const char* clave, long minimo, long maximo, const char* v, const char* extra = "") {
    return std::string("setting ") + clave + " must be a whole number from " + std::to_string(minimo) + " to " +
           std::to_string(maximo) + extra + ", not '" + v + "'";
}

// A number the host reads; blanks after it are allowed.
void leer_entero(clave_valor* param, const char* clave, long minimo, long maximo, long* destino,
                 Revision* r) {
    const char* v = util_buscar(param, clave);
    if (v == nullptr) return;
    std::string_view texto(v);
    while (termina_en_blanco(texto)) texto.remove_suffix(1);
    long n = 0;
    auto [fin, ec] = std::from_chars(texto.data(), texto.data() + texto.size(), n);
    if (ec != std::errc() || fin != texto.data() + texto.size() || texto.empty() || n < minimo || n > maximo) {
        r->problema(fuera_de_rango(clave, minimo, maximo, v));
        return;
    }
    *destino = n;
}

// A number the library reads: it takes the whole value or falls back to its
// default without a word, so anything else is refused here.
void revisar_numero_de_biblioteca(clave_valor* param, const char* clave, long long minimo, long long maximo,
                                  Revision* r) {
    const char* v = util_buscar(param, clave);
    if (v == nullptr) return;
    char* fin = nullptr;
    errno = 0;
    long long n = std::strtoll(v, &fin, 10);
    if (*v == '\0' || errno != 0 || fin == v || *fin != '\0' || n < minimo || n > maximo)
        r->problema(fuera_de_rango(clave, static_cast<long>(minimo), static_cast<long>(maximo), v,
                                              " with nothing after it"));
}

// A host path from the settings, made absolute against the settings folder.
std::string ruta(clave_valor* param, const char* clave, const std::string& carpeta) {
    const char* v = util_buscar(param, clave);
    if (v == nullptr || *v == '\0' || strcmp(v, "-") == 0) return {};
    return ruta_absoluta(carpeta, v);
}

std::string real(const std::string& r) {
    char* p = realpath(r.c_str(), nullptr);
    std::string s = p != nullptr ? p : "";
    free(p);
    return s;
}

std::string carpeta_de_ruta(const std::string& r) {
    size_t barra = r.rfind('/');
    return barra == std::string::npos ? "." : barra == 0 ? "/" : r.substr(0, barra);
}

std::string nombre_de_ruta(const std::string& r) {
    size_t barra = r.rfind('/');
    return barra == std::string::npos ? r : r.substr(barra + 1);
}

// Inside the root where it is named (its folder resolved) or where it
// points: either way a client could download it.
bool dentro_de(const std::string& raiz_real, const std::string& r) {
    std::string prefijo = raiz_real == "/" ? "/" : raiz_real + "/";
    std::string carpeta = real(carpeta_de_ruta(r));
    std::string nombrada = carpeta.empty() ? "" : (carpeta == "/" ? "" : carpeta) + "/" + nombre_de_ruta(r);
    std::string destino = real(r);
    return (!nombrada.empty() && nombrada.starts_with(prefijo)) || (!destino.empty() && destino.starts_with(prefijo));
}

// Whether the server will be able to append to `r`, without creating it.
// A folder that is not there is a problem of its own: *motivo names it.
bool se_puede_agregar(const std::string& r, const char* que, std::string* motivo, bool* sin_carpeta) {
    struct stat st;
    bool existe = stat(r.c_str(), &st) == 0;
    *sin_carpeta = false;
    if (std::string carpeta = carpeta_de_ruta(r); !existe && stat(carpeta.c_str(), &st) != 0 && errno == ENOENT) {
        *motivo = std::string(que) + " folder " + carpeta + " does not exist";
        *sin_carpeta = true;
        return false;
    }
    if (access(existe ? r.c_str() : carpeta_de_ruta(r).c_str(), existe ? W_OK : W_OK | X_OK) == 0 &&
        !(existe && S_ISDIR(st.st_mode)))
        return true;
    *motivo = existe && S_ISDIR(st.st_mode) ? strerror(EISDIR) : strerror(errno);
    return false;
}

void revisar_rutas(clave_valor* param, const Ajustes& a, Revision* r) {
    if (!a.mime.empty()) {
        if (int fd = open(a.mime.c_str(), O_RDONLY | O_CLOEXEC); fd < 0)
            r->problema("cannot read MIME table " + a.mime + ": " + strerror(errno));
        else
            close(fd);
    }
    const std::tuple<const char*, const std::string&, Tipo> escritos[] = {
        {"access log", a.log_accesos, Tipo::log_accesos},
        {"trace file", a.traza, Tipo::traza},
        {"pid file", a.pid, Tipo::pid}};
    for (const auto& [que, archivo, tipo] : escritos) {
        std::string motivo;
        bool sin_carpeta = false;
        if (!archivo.empty() && !se_puede_agregar(archivo, que, &motivo, &sin_carpeta))
            r->problema(sin_carpeta ? motivo : "cannot open " + std::string(que) + " " + archivo + ": " + motivo, tipo);
    }

    std::string raiz = real(a.raiz);
    if (raiz.empty()) return;
    const char* cuentas = util_buscar(param, "app4.cuentas");
    const std::pair<const char*, std::string> privados[] = {{"settings file", a.archivo},
                                                            {"accounts file", cuentas != nullptr ? cuentas : ""},
                                                            {"access log", a.log_accesos},
                                                            {"trace file", a.traza}};
    for (const auto& [que, archivo] : privados) {
        if (!archivo.empty() && dentro_de(raiz, archivo))
            r->problema("the " + std::string(que) + " " + archivo + " is inside the document root " +
                                   raiz + ", where any client can download it; move it out");
    }
}

// HTTPS: the port, the certificate and key (read and matched here, as
// root at a start), the protocol floor, the ciphers, redirect and HSTS.
void leer_ajustes_tls(clave_valor* param, Ajustes* a, Revision* r) {
    for (const char* clave : {"server.tls.puerto", "server.tls.certificado", "server.tls.clave",
                              "server.tls.protocolo.minimo", "server.tls.cifrados", "server.tls.redirigir",
                              "server.tls.hsts"}) {
        const char* v = util_buscar(param, clave);
        if (v != nullptr && termina_en_blanco(v))
            r->avisos.push_back(std::string("setting ") + clave + " ends in blanks, which are part of its value: '" +
                                v + "'");
    }
    long puerto = 0, hsts = -1;
    leer_entero(param, "server.tls.puerto", 1, 65535, &puerto, r);
    leer_entero(param, "server.tls.hsts", 0, 1L << 31, &hsts, r);
    a->tls_puerto = static_cast<int>(puerto);
    a->tls_hsts = hsts;
    a->tls_certificado = ruta(param, "server.tls.certificado", a->carpeta);
    a->tls_clave = ruta(param, "server.tls.clave", a->carpeta);
    if (const char* v = util_buscar(param, "server.tls.cifrados")) a->tls_cifrados = v;
    if (const char* v = util_buscar(param, "server.tls.protocolo.minimo")) {
        if (strcmp(v, "TLSv1.2") != 0 && strcmp(v, "TLSv1.3") != 0)
            r->problema(std::string("setting server.tls.protocolo.minimo must be TLSv1.2 or TLSv1.3, not '") +
                                   v + "'");
        else
            a->tls_minimo = v;
    }
    if (const char* v = util_buscar(param, "server.tls.redirigir")) {
        if (strcmp(v, "si") != 0 && strcmp(v, "no") != 0)
            r->problema(std::string("setting server.tls.redirigir must be si or no, not '") + v + "'");
        a->tls_redirigir = strcmp(v, "si") == 0;
    }
    if (a->tls_puerto == 0) {
        if (a->tls_redirigir) r->problema("server.tls.redirigir needs server.tls.puerto");
        return;
    }
    if (a->tls_puerto == a->puerto)
        r->problema("server.tls.puerto must differ from server.puerto");
    if (std::string raiz = real(a->raiz); !raiz.empty() && !a->tls_clave.empty() && dentro_de(raiz, a->tls_clave))
        r->problema("the TLS key " + a->tls_clave + " is inside the document root " + raiz +
                               ", where any client can download it; move it out");
    revisar_tls(*a, r);
}

}  // namespace

std::string ruta_absoluta(std::string_view base, std::string_view r) {
    if (!r.empty() && r.front() == '/') return std::string(r);
    std::string s(base);
    if (s.empty() || s.back() != '/') s += '/';
    s.append(r);
    return s;
}

bool descriptores_estandar() {
    // Whatever is closed among 0, 1 and 2 becomes /dev/null, so the first
    // descriptor the server opens for itself is above them.
    for (;;) {
        int fd = open("/dev/null", O_RDWR);
        if (fd < 0) return false;
        if (fd > 2) {
            close(fd);
            break;
        }
    }
    // Standard input is what a GET program inherits: never the terminal or
    // a socket.  dup2 leaves it open across exec.
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = dup2(fd, 0) == 0;
    close(fd);
    return ok;
}

bool nombre_de_ajustes_valido(const std::string& archivo, std::string* error) {
    if (archivo.size() < kNombreAjustes) return true;
    // Worded so that no piece the compiler stores of it reads as a misspelt
    // word to a spelling check of the binary (", mor" did).
    *error = "settings file name is " + std::to_string(archivo.size()) + " bytes long; the library keeps " +
             std::to_string(kNombreAjustes - 1) + " at most: " + archivo;
    return false;
}

clave_valor* leer_archivo_de_ajustes(const std::string& base, bool sin_traza) {
    if (!sin_traza) return ws_parametros_archivo(base.c_str());
    // The settings listing the reader traces is no part of a check's answer.
    fflush(stdout);
    int salida = dup(1);
    int nulo = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (salida >= 0 && nulo >= 0) dup2(nulo, 1);
    clave_valor* param = ws_parametros_archivo(base.c_str());
    fflush(stdout);
    if (salida >= 0 && nulo >= 0) dup2(salida, 1);
    if (salida >= 0) close(salida);
    if (nulo >= 0) close(nulo);
    return param;
}

Revision leer_ajustes(clave_valor* param, Ajustes* a) {
    Revision r;
    for (const char* clave : kObligatorios) {
        if (util_buscar(param, clave) == nullptr)
            r.problema(std::string("missing required setting ") + clave + " in " + a->archivo);
    }
    for (const char* clave : kConocidas) {
        const char* v = util_buscar(param, clave);
        if (v != nullptr && termina_en_blanco(v))
            r.avisos.push_back(std::string("setting ") + clave + " ends in blanks, which are part of its value: '" +
                               v + "'");
    }
    if (const char* d = util_buscar(param, "server.direccion")) a->direccion = d;
    in6_addr dir;
    if (inet_pton(AF_INET, a->direccion.c_str(), &dir) != 1 && inet_pton(AF_INET6, a->direccion.c_str(), &dir) != 1)
        r.problema("server.direccion '" + a->direccion + "' is not a numeric IPv4 or IPv6 address");

    long puerto = 0, cabecera = static_cast<long>(a->max_cabecera), cuerpo = a->max_cuerpo, espera = a->tiempo_espera,
         conexiones = a->max_conexiones, por_cliente = a->max_conexiones_ip, modulos = a->limite_modulos;
    leer_entero(param, "server.puerto", 1, 65535, &puerto, &r);
    leer_entero(param, "server.max.cabecera", 1024, 1L << 30, &cabecera, &r);
    leer_entero(param, "server.max.cuerpo", 0, 1L << 40, &cuerpo, &r);
    leer_entero(param, "server.tiempo.espera", 1, 3600, &espera, &r);
    leer_entero(param, "server.max.conexiones", 1, 100000, &conexiones, &r);
    leer_entero(param, "server.max.conexiones.ip", 1, 100000, &por_cliente, &r);
    leer_entero(param, "server.limite.modulos", 0, 1000000, &modulos, &r);
    a->puerto = static_cast<int>(puerto);
    a->max_cabecera = static_cast<size_t>(cabecera);
    a->max_cuerpo = cuerpo;
    a->tiempo_espera = static_cast<int>(espera);
    a->max_conexiones = static_cast<int>(conexiones);
    a->max_conexiones_ip = static_cast<int>(por_cliente);
    a->limite_modulos = static_cast<int>(modulos);
    // The ranges the library uses as given: 0 is no limit; a day at most.
    revisar_numero_de_biblioteca(param, "server.cgi.tiempo", 0, 24 * 3600, &r);
    revisar_numero_de_biblioteca(param, "server.cgi.max.salida", 1, 1LL << 30, &r);

    // The CPUs this process may run on (affinity, cgroup quota), not the
    // machine's: a server pinned to one CPU gains nothing from 16 loops.
    long cpus = procesadores().usables();
    long procesos = cpus > 2 ? std::min(2 * cpus, 4096L) : 4, cola = static_cast<long>(a->cgi_cola),
         grande = a->archivo_grande, memoria = static_cast<long>(a->max_memoria);
    leer_entero(param, "server.cgi.procesos", 1, 4096, &procesos, &r);
    // A loop for each of those CPUs, up to the most the loops share.
    long redes = std::clamp(cpus, 1L, static_cast<long>(kMaxRedes));
    leer_entero(param, "server.procesos.red", 1, kMaxRedes, &redes, &r);
    a->procesos_red = static_cast<int>(redes);
    leer_entero(param, "server.cgi.cola", 0, 1000000, &cola, &r);
    leer_entero(param, "server.archivo.grande", 0, 1L << 40, &grande, &r);
    leer_entero(param, "server.max.memoria", 1, 1L << 44, &memoria, &r);
    // A quarter unless told: one client address never fills the budget alone.
    long por_ip = std::max(1L, memoria / 4);
    leer_entero(param, "server.max.memoria.ip", 1, 1L << 44, &por_ip, &r);
    a->cgi_procesos = static_cast<int>(procesos);
    a->cgi_cola = static_cast<size_t>(cola);
    a->archivo_grande = grande;
    a->max_memoria = static_cast<size_t>(memoria);
    a->max_memoria_ip = static_cast<size_t>(por_ip);

    long peticiones = a->max_peticiones, espera_persistente = a->espera_persistente;
    leer_entero(param, "server.conexion.max.peticiones", 1, 1000000, &peticiones, &r);
    leer_entero(param, "server.conexion.espera", 1, 3600, &espera_persistente, &r);
    a->max_peticiones = static_cast<int>(peticiones);
    a->espera_persistente = static_cast<int>(espera_persistente);
    if (const char* v = util_buscar(param, "server.conexion.persistente")) {
        if (strcmp(v, "si") == 0) a->persistente = true;
        else if (strcmp(v, "no") == 0) a->persistente = false;
        else r.problema(std::string("setting server.conexion.persistente must be si or no, not '") + v + "'");
    }
    for (auto [clave, destino] : {std::pair{"server.http2", &a->http2}, std::pair{"server.http2.claro", &a->http2_claro}}) {
        const char* v = util_buscar(param, clave);
        if (v == nullptr) continue;
        if (strcmp(v, "si") != 0 && strcmp(v, "no") != 0)
            r.problema(std::string("setting ") + clave + " must be si or no, not '" + v + "'");
        else *destino = strcmp(v, "si") == 0;
    }
    long flujos = a->http2_flujos;
    leer_entero(param, "server.http2.flujos", 1, 10000, &flujos, &r);
    a->http2_flujos = static_cast<int>(flujos);
    for (const char* clave : {"server.compresion", "server.compresion.cgi"}) {
        const char* v = util_buscar(param, clave);
        if (v != nullptr && strcmp(v, "si") != 0 && strcmp(v, "no") != 0)
            r.problema(std::string("setting ") + clave + " must be si or no, not '" + v + "'");
    }
    long minimo = 0, cache = 0;
    leer_entero(param, "server.compresion.minimo", 0, 1L << 40, &minimo, &r);
    leer_entero(param, "server.compresion.cache", 0, 1L << 40, &cache, &r);
    // The library would pass over a name it cannot use; a start is told.
    if (const char* v = util_buscar(param, "server.indice")) {
        std::string_view n = v;
        if (n.empty() || n.size() > 255 || n == "." || n == ".." || n.find('/') != std::string_view::npos)
            r.problema(std::string("setting server.indice must name a file in a folder, without '/', not '") + v +
                       "'");
    }

    a->mime = ruta(param, "server.mime", a->carpeta);
    auto apagado = [&](const char* clave) {
        const char* v = util_buscar(param, clave);
        return v != nullptr && strcmp(v, "off") == 0;
    };
    a->sin_log = apagado("server.log.accesos");
    if (const char* v = util_buscar(param, "server.log.formato")) {
        if (strcmp(v, "comun") == 0) a->formato_log = FormatoLog::comun;
        else if (strcmp(v, "combinado") == 0) a->formato_log = FormatoLog::combinado;
        else r.problema(std::string("setting server.log.formato must be comun or combinado, not '") + v + "'");
    }
    a->pid = ruta(param, "server.pid", a->carpeta);
    a->sin_traza = apagado("server.traza");
    if (!a->sin_log) a->log_accesos = ruta(param, "server.log.accesos", a->carpeta);
    if (!a->sin_traza) a->traza = ruta(param, "server.traza", a->carpeta);
    // The login module opens its accounts file after the host has moved into
    // the document root; newest first, so this pair is the one it finds.
    // A list resolved already (handed to a loop by its supervisor) stays as
    // it is, so the loop's list is the supervisor's pair for pair.
    if (std::string cuentas = ruta(param, "app4.cuentas", a->carpeta);
        !cuentas.empty() && cuentas != util_buscar(param, "app4.cuentas"))
        util_agregar(param, "app4.cuentas", cuentas.c_str());
    if (util_buscar(param, "server.raiz") != nullptr) {
        a->raiz = ruta(param, "server.raiz", a->carpeta);
        struct stat st;
        if (stat(a->raiz.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            r.problema("document root " + a->raiz + " does not exist or is not a folder");
    }
    revisar_rutas(param, *a, &r);
    leer_ajustes_tls(param, a, &r);
    leer_ajustes_de_origen(param, a, &r);
    return r;
}

namespace {
// The soft limit the server was started with, for what its workers start.
rlimit g_limite_heredado{RLIM_INFINITY, RLIM_INFINITY};
bool g_limite_elevado = false;

}  // namespace

void ajustar_descriptores(size_t modulos, Ajustes* a, bool elevar, Revision* r) {
    rlimit l{};
    if (getrlimit(RLIMIT_NOFILE, &l) != 0) return;
    if (elevar && l.rlim_cur < l.rlim_max) {
        rlimit hasta_el_tope{l.rlim_max, l.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &hasta_el_tope) == 0) {
            g_limite_heredado = l;
            g_limite_elevado = true;
            l = hasta_el_tope;
        }
    }
    // One worker or module process each, beside the CGI workers.
    int procesos = a->cgi_procesos + static_cast<int>(modulos);
    // A check is told what the start, which raises the limit, would see.
    rlim_t limite = elevar ? l.rlim_cur : l.rlim_max;
    if (limite == RLIM_INFINITY || limite > static_cast<rlim_t>(1L << 40)) return;
    long reserva = kReserva + procesos;
    long caben = (static_cast<long>(limite) - reserva) / kPorConexion;
    if (caben < 1) {
        r->problema("the descriptor limit " + std::to_string(limite) +
                               " leaves no room for connections: the server keeps " + std::to_string(reserva) +
                               " for itself");
        return;
    }
    if (a->max_conexiones <= caben) return;
    r->avisos.push_back("server.max.conexiones lowered from " + std::to_string(a->max_conexiones) + " to " +
                        std::to_string(caben) + ": the descriptor limit is " + std::to_string(limite) + " and " +
                        std::to_string(reserva) + " stay for files, pipes and workers");
    a->max_conexiones = static_cast<int>(caben);
}

void devolver_limite_de_descriptores() {
    if (g_limite_elevado) setrlimit(RLIMIT_NOFILE, &g_limite_heredado);
}

bool informar(const Revision& r) {
    for (const std::string& aviso : r.avisos) fprintf(stderr, "%s: warning: %s\n", kPrograma, aviso.c_str());
    for (const Problema& p : r.problemas) fprintf(stderr, "%s: %s\n", kPrograma, p.texto.c_str());
    return r.problemas.empty();
}

}  // namespace zs
