// zodere4-server: arguments, settings, MIME table, modules, signals, and the
// order of start-up and shutdown around the connection loop.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "arranque.h"
#include "atender.h"
#include "archivo_pid.h"
#include "aviso_sistema.h"
#include "bucle.h"
#include "configuracion.h"
#include "privilegios.h"
#include "procesadores.h"
#include "procesos.h"
#include "redes.h"
#include "servidor.h"
#include "tls.h"
#include "ajustes.h"

namespace {

constexpr char kPrograma[] = "zodere4-server";
int tubo_senal[2] = {-1, -1};

// The byte tells the loop which signal came.
void al_recibir_senal(int senal) {
    int guardado = errno;
    char c = static_cast<char>(senal);
    // A full pipe already holds a wake-up; losing this byte is harmless.
    ssize_t r = write(tubo_senal[1], &c, 1);
    (void)r;
    errno = guardado;
}

void uso(FILE* f) {
    fprintf(f,
            "usage: %s [-c CONFIG] [-t] [--help] [--version]\n"
            "  -c CONFIG   settings file, with or without its .conf ending\n"
            "              (default: %s.conf)\n"
            "  -t          check the settings and exit: 0 and \"settings ok\",\n"
            "              or 1 and one line per problem\n"
            "  --help      show this text\n"
            "  --version   show the version\n",
            kPrograma, zs::ajustes_por_defecto().c_str());
}

int fallar(const std::string& mensaje) {
    fprintf(stderr, "%s: %s\n", kPrograma, mensaje.c_str());
    return 1;
}

std::string error_sistema(const std::string& que) { return que + ": " + strerror(errno); }

// A forked connection loop's own self-pipe: the inherited one was closed.
int senal_propia() {
    if (pipe2(tubo_senal, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    return tubo_senal[0];
}

bool instalar_senales() {
    if (pipe2(tubo_senal, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGPIPE, &sa, nullptr) != 0) return false;
    sa.sa_handler = al_recibir_senal;
    // Restarted calls let the library finish the request in hand.
    sa.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &sa, nullptr) == 0 && sigaction(SIGTERM, &sa, nullptr) == 0 &&
           sigaction(SIGHUP, &sa, nullptr) == 0 && sigaction(SIGUSR1, &sa, nullptr) == 0;
}

std::string carpeta_de(const std::string& archivo) {
    char* real = realpath(archivo.c_str(), nullptr);
    std::string r = real != nullptr ? real : archivo;
    free(real);
    size_t barra = r.rfind('/');
    if (barra == std::string::npos) {
        char* cwd = getcwd(nullptr, 0);
        std::string c = cwd != nullptr ? cwd : ".";
        free(cwd);
        return c;
    }
    return barra == 0 ? "/" : r.substr(0, barra);
}

// The listening socket, non-blocking, on the configured address and
// `puerto`; `corcho` for plain HTTP; `compartido`: one of several on the
// port, the kernel spreading the connections among them.
int escuchar(const zs::Ajustes& a, int puerto, bool corcho, bool compartido, std::string* error) {
    sockaddr_storage dir{};
    socklen_t largo;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&dir);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&dir);
    if (inet_pton(AF_INET, a.direccion.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(puerto));
        largo = sizeof *v4;
    } else if (inet_pton(AF_INET6, a.direccion.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(puerto));
        largo = sizeof *v6;
    } else {
        *error = "server.direccion '" + a.direccion + "' is not a numeric IPv4 or IPv6 address";
        return -1;
    }
    int fd = socket(dir.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = error_sistema("socket");
        return -1;
    }
    int si = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
    if (compartido && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &si, sizeof si) != 0) {
        *error = error_sistema("SO_REUSEPORT");
        close(fd);
        return -1;
    }
    // Inherited by every connection: an answer leaves in full segments and
    // the close's FIN rides on its last one, instead of a packet of its own.
    // Not for TLS, whose handshake flights must leave at once.
    if (corcho) setsockopt(fd, IPPROTO_TCP, TCP_CORK, &si, sizeof si);
    if (bind(fd, reinterpret_cast<sockaddr*>(&dir), largo) != 0 || listen(fd, SOMAXCONN) != 0) {
        *error = error_sistema("cannot listen on " + a.direccion + ":" + std::to_string(puerto));
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    zs::tomar_aviso_sistema();
    if (std::string e; !zs::cerrar_a_los_programas(&e)) return fallar(e);
    if (!zs::descriptores_estandar()) return fallar(error_sistema("/dev/null"));
    std::string base = zs::ajustes_por_defecto();
    bool comprobar = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            uso(stdout);
            return 0;
        }
        if (arg == "--version") {
            printf("%s %s\n", kPrograma, ZODERE4_VERSION);
            return 0;
        }
        if (arg == "-t") {
            comprobar = true;
        } else if (arg == "-c") {
            if (i + 1 == argc) {
                fprintf(stderr, "%s: -c needs a settings file\n", kPrograma);
                return 2;
            }
            base = argv[++i];
        } else {
            fprintf(stderr, "%s: unknown argument '%s'\n", kPrograma, argv[i]);
            uso(stderr);
            return 2;
        }
    }
    if (base.ends_with(".conf")) base.resize(base.size() - 5);

    // Every process flushes a request's trace once, so its lines stay
    // together in the shared file: the buffer holds a whole request's.  Set
    // before anything is printed, as stdio requires.
    static char buffer_traza[1 << 20];
    setvbuf(stdout, buffer_traza, _IOFBF, sizeof buffer_traza);

    if (!instalar_senales()) return fallar(error_sistema("signals"));

    std::string archivo = base + ".conf";
    std::string error;
    if (!zs::nombre_de_ajustes_valido(archivo, &error)) return fallar(error);

    // The settings listing belongs in the trace file, open only further on.
    zs::SalidaRetenida traza_inicial;
    zs::Configuracion conf;
    bool leida =
        zs::construir_configuracion(archivo, carpeta_de(archivo), nullptr, !comprobar, comprobar, &conf, &error);
    traza_inicial.devolver();
    if (!leida) return fallar(error);
    zs::Ajustes& a = conf.a;
    clave_valor* param = conf.param;
    int escucha = -1, escucha_tls = -1, memoria = -1, log = 2;
    clave_valor* mime = nullptr;
    std::vector<zs::Modulo> modulos;
    zs::Escuchas escuchas;  // with several loops, one each beside `escucha`, `escucha_tls`
    std::string pid_escrito;  // removed at the exit, by the main process only
    auto salir = [&](int rc) {
        for (int fd : escuchas.planas) close(fd);
        for (int fd : escuchas.tls) close(fd);
        zs::descargar_modulos(&modulos);
        util_borrar(param);
        util_borrar(mime);
        if (escucha >= 0) close(escucha);
        if (escucha_tls >= 0) close(escucha_tls);
        zs::soltar_tls();
        if (memoria >= 0) close(memoria);
        if (log > 2) close(log);
        if (!pid_escrito.empty()) zs::borrar_pid(pid_escrito);
        fflush(stdout);
        return rc;
    };
    zs::Revision& revision = conf.revision;
    if (comprobar) zs::revisar_modulos(param, a, &revision);
    zs::Identidad identidad;
    if (std::string problema, aviso; !zs::decidir_identidad(param, &identidad, &problema, &aviso))
        revision.problema(problema);
    else if (!aviso.empty())
        revision.avisos.push_back(aviso);
    if (!zs::informar(revision)) return salir(1);
    if (comprobar) {
        printf("settings ok: %s\n", zs::figuras_de_procesos(a, param).c_str());
        return salir(0);
    }
    zs::Registros registros;
    if (!zs::abrir_registros(a, nullptr, &registros, &error)) return salir(fallar(error));
    if (!zs::poner_registros(a, &registros, &log)) return salir(fallar(error_sistema("dup2")));
    // The server has one thread: the trace's stream needs no lock, which
    // every line of every request would otherwise take and give back.
    __fsetlocking(stdout, FSETLOCKING_BYCALLER);
    traza_inicial.volcar();
    // server.traza = off: the lines would go to /dev/null; the library need
    // not compose them (about a tenth of a static request's instructions).
    // Every process forked from here keeps it; a reload changes it only at
    // the next start, as it does the trace itself.
    if (a.sin_traza) util_traza(0);
    // Several loops: a listening socket each, bound before root is given up.
    const bool varias = a.procesos_red > 1;
    // The first in *primera, the others of the loops in *demas.
    auto escuchar_todas = [&](int puerto, bool corcho, int* primera, std::vector<int>* demas) {
        *primera = escuchar(a, puerto, corcho, varias, &error);
        for (int i = 1; *primera >= 0 && varias && i < a.procesos_red; ++i) {
            int fd = escuchar(a, puerto, corcho, true, &error);
            if (fd < 0) return false;
            demas->push_back(fd);
        }
        return *primera >= 0;
    };
    if (!escuchar_todas(a.puerto, true, &escucha, &escuchas.planas)) return salir(fallar(error));
    if (a.tls_puerto > 0 && !escuchar_todas(a.tls_puerto, false, &escucha_tls, &escuchas.tls))
        return salir(fallar(error));
    // Still root: the key may be readable by root alone.
    if (!zs::entrar(a, a.tls_puerto > 0, &error)) return salir(fallar(error));
    // Once the port is ours (a second server fails before this and leaves
    // the first one's file alone), and while a folder of root's is writable.
    if (!a.pid.empty() && !zs::escribir_pid(a.pid, &error)) return salir(fallar(error));
    pid_escrito = a.pid;
    memoria = memfd_create("respuesta", MFD_CLOEXEC);
    if (memoria < 0) return salir(fallar(error_sistema("memfd_create")));

    if (!zs::cargar_tablas(conf, &mime, &modulos, &error)) return salir(fallar(error));
    // Port, logs and libraries were had as root; nothing is served before this.
    if (!zs::tomar_identidad(identidad, &error)) return salir(fallar(error));
    a.cgi_prohibido = identidad.cgi_prohibido;

    zs::Contexto c{param, mime, &modulos, memoria, log, !a.sin_traza, a.traza, zs::compresion_de(param)};
    // Bodies of up to a large file's size come from the heap and its freed
    // memory is kept: no fresh mapping, zero-filled and faulted in, per answer.
    long umbral = std::clamp(a.archivo_grande + (64L << 10), 128L << 10, 32L << 20);
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(umbral));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(4 * umbral));
    // Started after the settings and the MIME table, which they share; a
    // module's app_ini runs in its own process.
    zs::adoptar_huerfanos();
    std::vector<zs::Proceso> procesos(static_cast<size_t>(a.cgi_procesos) + modulos.size());
    for (size_t i = 0; i < modulos.size(); ++i) procesos[static_cast<size_t>(a.cgi_procesos) + i].modulo = static_cast<int>(i);
    for (zs::Proceso& p : procesos) {
        if (!zs::lanzar(&p, c)) {
            std::string e = error_sistema("cannot start a worker process");
            zs::parar_procesos(&procesos);
            return salir(fallar(e));
        }
    }

    bool v6 = a.direccion.find(':') != std::string::npos;
    fprintf(stderr, "%s: serving %s on http://%s%s%s:%d/ (%s)\n", kPrograma, a.raiz.c_str(), v6 ? "[" : "",
            a.direccion.c_str(), v6 ? "]" : "", a.puerto, zs::figuras_de_procesos(a, param).c_str());
    if (a.tls_puerto > 0)
        fprintf(stderr, "%s: serving %s on https://%s%s%s:%d/\n", kPrograma, a.raiz.c_str(), v6 ? "[" : "",
                a.direccion.c_str(), v6 ? "]" : "", a.tls_puerto);
    // Bound and listening: connections wait in the backlog from here on.
    zs::avisar_listo("serving " + a.raiz + " on port " + std::to_string(a.puerto));
    int rc;
    if (varias) {
        escuchas.planas.insert(escuchas.planas.begin(), std::exchange(escucha, -1));
        if (escucha_tls >= 0) escuchas.tls.insert(escuchas.tls.begin(), std::exchange(escucha_tls, -1));
        rc = zs::supervisar_redes(c, a, escuchas, tubo_senal[0], &procesos, senal_propia);
        escuchas = {};  // closed by the supervisor
    } else {
        rc = zs::servir(c, a, escucha, escucha_tls, tubo_senal[0], &procesos);
        escucha = escucha_tls = -1;  // closed by the loop, as is the memory file
        memoria = -1;
    }
    // A reload may have replaced them.
    param = c.param;
    mime = c.mime;
    log = c.log;
    rc = salir(rc);
    fprintf(stderr, "%s: stopped\n", kPrograma);
    close(tubo_senal[0]);
    close(tubo_senal[1]);
    return rc;
}
