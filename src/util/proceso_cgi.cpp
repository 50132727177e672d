#include "util/proceso_cgi.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

namespace zodere4 {

namespace {

long ahora_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Moves a descriptor to 3 or above, so that placing the pipe ends on the
// child's 0 and 1 never clobbers one with the other when the host runs with
// its standard descriptors closed.
bool sobre_estandar(int& fd) {
    if (fd > 2) return true;
    int nuevo = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (nuevo < 0) return false;
    close(fd);
    fd = nuevo;
    return true;
}

// A close-on-exec pipe whose ends are both above the standard descriptors.
bool tubo(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    if (sobre_estandar(fds[0]) && sobre_estandar(fds[1])) return true;
    int e = errno;
    close(fds[0]);
    close(fds[1]);
    errno = e;
    return false;
}

// A descriptor that polls readable once the child has exited, close-on-exec
// as pidfds always are; -1 on kernels without pidfds.
int abrir_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Our end of a pipe just made: no other status flag is set.
void sin_bloqueo(int fd) { fcntl(fd, F_SETFL, O_NONBLOCK); }

// Keeps SIGPIPE blocked in this thread while it lives, and swallows one that
// our own writes raised, so the host (which may keep the default action)
// never sees it.  A SIGPIPE that was pending before is left alone.
class SinSigpipe {
public:
    SinSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &anterior_);
        sigset_t pendientes;
        sigpending(&pendientes);
        ya_pendiente_ = sigismember(&pendientes, SIGPIPE) == 1;
    }
    ~SinSigpipe() {
        if (roto_ && !ya_pendiente_) {
            timespec cero{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &cero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &anterior_, nullptr);
    }
    SinSigpipe(const SinSigpipe&) = delete;
    SinSigpipe& operator=(const SinSigpipe&) = delete;
    void tubo_roto() { roto_ = true; }

private:
    sigset_t pipe_;
    sigset_t anterior_;
    bool ya_pendiente_ = false;
    bool roto_ = false;
};

// Starts `ruta` the way execvpe does for a name with a '/': a file the
// kernel refuses as ENOEXEC is run again through /bin/sh.  A CGI program gets
// no argument besides its own path, so none is passed on to the shell.
// Returns 0 or the errno of the failed start.
int lanzar(pid_t* pid, const char* ruta, const posix_spawn_file_actions_t* fa, const posix_spawnattr_t* at,
           char* const* argv, char* const* envp) {
    int rc = posix_spawn(pid, ruta, fa, at, argv, envp);
    if (rc != ENOEXEC) return rc;
    char* sh[] = {const_cast<char*>("/bin/sh"), const_cast<char*>(ruta), nullptr};
    return posix_spawn(pid, "/bin/sh", fa, at, sh, envp);
}

}  // namespace

ProcesoCgi::~ProcesoCgi() {
    cerrar(entrada_escritura_);
    cerrar(salida_lectura_);
    if (pid_ > 0) matar_grupo();
    esperar();
}

void ProcesoCgi::cerrar(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

void ProcesoCgi::matar_grupo() {
    // The child is not reaped yet, so its pid (the group's id) is not reused.
    if (pid_ > 0) kill(-pid_, SIGKILL);
}

void ProcesoCgi::esperar() {
    cerrar(pidfd_);
    if (pid_ <= 0) return;
    int estado;
    while (waitpid(pid_, &estado, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

FinCgi ProcesoCgi::arrancar() {
    int entrada[2] = {-1, -1};
    int salida[2] = {-1, -1};
    if ((orden_.con_entrada && !tubo(entrada)) || !tubo(salida)) {
        error_ = errno;
        if (entrada[0] >= 0) close(entrada[0]), close(entrada[1]);
        return FinCgi::error_sistema;
    }

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t at;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&at);
    if (orden_.con_entrada) posix_spawn_file_actions_adddup2(&fa, entrada[0], 0);
    posix_spawn_file_actions_adddup2(&fa, salida[1], 1);
    // Its own process group, so a time limit also ends what it started; and
    // a clean signal state, since a blocked or ignored signal survives exec.
    sigset_t vacio, todos;
    sigemptyset(&vacio);
    sigfillset(&todos);
    posix_spawnattr_setpgroup(&at, 0);
    posix_spawnattr_setsigmask(&at, &vacio);
    posix_spawnattr_setsigdefault(&at, &todos);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Trace text still buffered must not be mixed into the program's output.
    std::fflush(stdout);
    int rc = lanzar(&pid_, orden_.ruta, &fa, &at, orden_.argv, orden_.envp);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);

    if (orden_.con_entrada) close(entrada[0]);
    close(salida[1]);
    if (rc != 0) {
        pid_ = -1;
        error_ = rc;
        if (orden_.con_entrada) close(entrada[1]);
        close(salida[0]);
        return FinCgi::no_arranca;
    }
    if (orden_.con_entrada) entrada_escritura_ = entrada[1];
    salida_lectura_ = salida[0];
    pidfd_ = abrir_pidfd(pid_);  // -1 on kernels without it: see intercambiar
    return FinCgi::completo;
}

FinCgi ProcesoCgi::ejecutar(Captura& salida) {
    FinCgi fin = arrancar();
    return fin == FinCgi::completo ? intercambiar(salida) : fin;
}

FinCgi ProcesoCgi::intercambiar(Captura& salida) {
    std::size_t escrito = 0;
    if (entrada_escritura_ >= 0) {
        if (orden_.largo_entrada == 0) cerrar(entrada_escritura_);
        else sin_bloqueo(entrada_escritura_);
    }
    // Only a write to the program's input can raise SIGPIPE: without one
    // the signal mask is left as it is, three system calls fewer.
    std::optional<SinSigpipe> sin_sigpipe;
    if (entrada_escritura_ >= 0) sin_sigpipe.emplace();
    sin_bloqueo(salida_lectura_);
    const long limite = orden_.tiempo_ms > 0 ? ahora_ms() + orden_.tiempo_ms : 0;
    bool salio = pidfd_ < 0;  // without a pidfd the end of output is the end

    while (salida_lectura_ >= 0 || !salio) {
        pollfd p[3];
        int n = 0, i_ent = -1, i_sal = -1, i_pid = -1;
        if (salida_lectura_ >= 0) i_sal = n, p[n++] = {salida_lectura_, POLLIN, 0};
        if (entrada_escritura_ >= 0) i_ent = n, p[n++] = {entrada_escritura_, POLLOUT, 0};
        if (!salio) i_pid = n, p[n++] = {pidfd_, POLLIN, 0};
        int espera = -1;
        if (limite != 0) {
            long resta = limite - ahora_ms();
            if (resta <= 0) {
                matar_grupo();
                return FinCgi::tiempo_agotado;
            }
            espera = static_cast<int>(resta);
        }
        int r = poll(p, n, espera);
        if (r < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            matar_grupo();
            return FinCgi::error_sistema;
        }
        if (r == 0) continue;  // the limit is checked at the top

        if (i_ent >= 0 && p[i_ent].revents != 0) {
            ssize_t w = write(entrada_escritura_, orden_.entrada + escrito, orden_.largo_entrada - escrito);
            if (w > 0) {
                escrito += static_cast<std::size_t>(w);
                // The program may read its input to the end before it answers.
                if (escrito == orden_.largo_entrada) cerrar(entrada_escritura_);
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                // EPIPE: the program stopped reading; the rest is dropped.
                if (errno == EPIPE) sin_sigpipe->tubo_roto();
                cerrar(entrada_escritura_);
            }
        }
        if (i_sal >= 0 && p[i_sal].revents != 0) {
            if (!salida.asegurar_espacio(orden_.max_salida + 1)) {
                matar_grupo();
                return FinCgi::salida_excesiva;
            }
            ssize_t l = read(salida_lectura_, salida.libre(), salida.espacio());
            if (l > 0) {
                salida.avanzar(static_cast<std::size_t>(l));
                if (salida.usado() > orden_.max_salida) {
                    matar_grupo();
                    return FinCgi::salida_excesiva;
                }
            } else if (l == 0 || (errno != EAGAIN && errno != EINTR)) {
                cerrar(salida_lectura_);
            }
        }
        if (i_pid >= 0 && p[i_pid].revents != 0) {
            // Exited; it stays unreaped until esperar() so its pid stays ours.
            salio = true;
        }
    }
    cerrar(entrada_escritura_);
    return FinCgi::completo;
}

}  // namespace zodere4
