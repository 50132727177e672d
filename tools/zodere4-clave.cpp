// zodere4-clave: prints one "usuario:hash" line for the login module's
// accounts file, the hash a yescrypt crypt(3) string with a fresh salt.
//
//   zodere4-clave USUARIO            password from standard input
//   zodere4-clave --generar USUARIO  random password, shown on standard error
//
// Exit status: 0 done, 1 input refused or the hash could not be made, 2 usage.
#include <crypt.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/random.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int kOk = 0;
constexpr int kRechazo = 1;
constexpr int kUso = 2;

// Only the first 31 characters of a submitted name or password take part in
// a login, so longer ones are refused here rather than silently cut there.
constexpr size_t kMaximo = 31;
constexpr size_t kGenerada = 16;
// The hash method of the lines made here, with libcrypt's default cost: the
// login module reckons an unknown name's cost by it, so it must be the
// module's kMetodoDefecto (src/app4/cuentas.h); test_login checks the two agree.
constexpr const char* kMetodo = "$y$";
// No 0/O/o, 1/l/I: the generated password is read off a screen.
constexpr std::string_view kAlfabeto = "23456789ABCDEFGHJKMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz";

int uso() {
    std::fprintf(stderr,
                 "uso: zodere4-clave USUARIO        (la clave se lee de la entrada estandar)\n"
                 "     zodere4-clave --generar USUARIO\n");
    return kUso;
}

bool usuario_valido(std::string_view u) {
    if (u.empty() || u.size() > kMaximo) return false;
    for (unsigned char c : u) {
        // ':' separates the fields of the line; control characters, line
        // breaks among them, would break the file or the trace.
        if (c == ':' || c < 32 || c == 127) return false;
    }
    return true;
}

// The terminal's settings before and while the password is asked, so a
// signal can put them back and a continued program can take echo off again.
struct termios g_terminal_original;
struct termios g_terminal_sin_eco;
volatile sig_atomic_t g_preguntando = 0;  // echo must be off
volatile sig_atomic_t g_eco_apagado = 0;  // and is

void restaurar_terminal() {
    if (g_eco_apagado) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_terminal_original);
    g_eco_apagado = 0;
}

void volver_a_apagar_eco() {
    if (g_preguntando && !g_eco_apagado && tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_terminal_sin_eco) == 0)
        g_eco_apagado = 1;
}

void manejar(int sig, void (*manejador)(int)) {
    struct sigaction sa {};
    sa.sa_handler = manejador;
    // Nothing else runs in a handler: tcsetattr is then allowed even from
    // the background, where it would otherwise stop the program.
    sigfillset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

// Delivers `sig` with its default action, unblocked.
void accion_por_defecto(int sig) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    sigset_t solo;
    sigemptyset(&solo);
    sigaddset(&solo, sig);
    sigprocmask(SIG_UNBLOCK, &solo, nullptr);
    raise(sig);
}

void al_terminar(int sig) {
    restaurar_terminal();
    accion_por_defecto(sig);
}

void al_continuar(int) {
    int guardado = errno;
    volver_a_apagar_eco();
    errno = guardado;
}

// A stop shows the shell a terminal that echoes; once continued (or when
// the stop was discarded, in an orphaned process group) echo goes off again.
void al_detener(int sig) {
    int guardado = errno;
    restaurar_terminal();
    accion_por_defecto(sig);
    manejar(sig, al_detener);
    volver_a_apagar_eco();
    errno = guardado;
}

bool es_de_detencion(int sig) { return sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU; }

// Every signal whose default ends or stops the program, except those the
// caller ignores (nohup) and the two that cannot be caught.
void instalar_manejadores() {
    static bool hecho = false;
    if (hecho) return;
    hecho = true;
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP || sig == SIGCHLD || sig == SIGURG || sig == SIGWINCH) continue;
        struct sigaction actual {};
        if (sigaction(sig, nullptr, &actual) != 0 || actual.sa_handler == SIG_IGN) continue;
        if (sig == SIGCONT) manejar(sig, al_continuar);
        else manejar(sig, es_de_detencion(sig) ? al_detener : al_terminar);
    }
}

// Signals are held while the flags and the terminal change together.
struct SenalesRetenidas {
    SenalesRetenidas() {
        sigset_t todas;
        sigfillset(&todas);
        sigprocmask(SIG_BLOCK, &todas, &antes);
    }
    ~SenalesRetenidas() { sigprocmask(SIG_SETMASK, &antes, nullptr); }
    sigset_t antes;
};

bool apagar_eco() {
    SenalesRetenidas retenidas;
    if (tcgetattr(STDIN_FILENO, &g_terminal_original) != 0) return false;
    g_terminal_sin_eco = g_terminal_original;
    g_terminal_sin_eco.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    instalar_manejadores();
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_terminal_sin_eco) != 0) return false;
    g_eco_apagado = 1;
    g_preguntando = 1;
    return true;
}

void dejar_de_preguntar() {
    SenalesRetenidas retenidas;
    g_preguntando = 0;
    restaurar_terminal();
}

// Reads one line of at most kMaximo characters into `clave` (kMaximo + 1
// bytes), its line end stripped.  False, with a message, for an empty or
// over-long line, a zero byte or no input at all.
bool leer_linea(char* clave) {
    char* linea = nullptr;
    size_t capacidad = 0;
    ssize_t n = getline(&linea, &capacidad, stdin);
    bool ok = false;
    if (n < 0) {
        std::fprintf(stderr, "zodere4-clave: no se leyo ninguna clave\n");
    } else {
        std::string_view s(linea, static_cast<size_t>(n));
        if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
        if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
        if (s.empty()) {
            std::fprintf(stderr, "zodere4-clave: la clave esta vacia\n");
        } else if (s.size() > kMaximo) {
            std::fprintf(stderr, "zodere4-clave: la clave tiene mas de %zu caracteres\n", kMaximo);
        } else if (s.find('\0') != std::string_view::npos) {
            std::fprintf(stderr, "zodere4-clave: la clave contiene un byte cero\n");
        } else {
            std::memcpy(clave, s.data(), s.size());
            clave[s.size()] = '\0';
            ok = true;
        }
    }
    if (linea != nullptr) explicit_bzero(linea, capacidad);
    std::free(linea);
    return ok;
}

bool preguntar(const char* pregunta, char* clave) {
    // Echo goes off before the prompt shows, so nothing typed after it is
    // seen; a terminal that keeps echoing is not asked at all.
    if (!apagar_eco()) {
        std::perror("zodere4-clave: no se pudo apagar el eco de la terminal");
        dejar_de_preguntar();
        return false;
    }
    std::fprintf(stderr, "%s", pregunta);
    bool ok = leer_linea(clave);
    dejar_de_preguntar();
    std::fprintf(stderr, "\n");
    return ok;
}

// On a terminal the password is asked twice without echo; otherwise it is
// the first line of the input.
bool obtener_clave(char* clave) {
    if (!isatty(STDIN_FILENO)) return leer_linea(clave);
    char otra[kMaximo + 1];
    bool ok = preguntar("Clave: ", clave) && preguntar("Repita la clave: ", otra);
    if (ok && std::strcmp(clave, otra) != 0) {
        std::fprintf(stderr, "zodere4-clave: las claves no coinciden\n");
        ok = false;
    }
    explicit_bzero(otra, sizeof otra);
    return ok;
}

// Rejection sampling keeps every character of the alphabet equally likely.
bool generar_clave(char* clave) {
    const unsigned limite = 256 - 256 % kAlfabeto.size();
    size_t n = 0;
    unsigned char lote[64];
    while (n < kGenerada) {
        ssize_t r = getrandom(lote, sizeof lote, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            std::perror("zodere4-clave: getrandom");
            return false;
        }
        for (ssize_t i = 0; i < r && n < kGenerada; ++i) {
            if (lote[i] < limite) clave[n++] = kAlfabeto[lote[i] % kAlfabeto.size()];
        }
    }
    explicit_bzero(lote, sizeof lote);
    clave[n] = '\0';
    return true;
}

// Prints "usuario:hash" with a fresh yescrypt salt.
bool imprimir_cuenta(const char* usuario, const char* clave) {
    char sal[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(kMetodo, 0, nullptr, 0, sal, sizeof sal) == nullptr) {
        std::perror("zodere4-clave: crypt_gensalt_rn");
        return false;
    }
    auto* datos = static_cast<struct crypt_data*>(std::calloc(1, sizeof(struct crypt_data)));
    if (datos == nullptr) {
        std::perror("zodere4-clave");
        return false;
    }
    const char* hash = crypt_rn(clave, sal, datos, sizeof *datos);
    bool ok = hash != nullptr;
    if (!ok) {
        std::perror("zodere4-clave: crypt_rn");
    } else if (std::printf("%s:%s\n", usuario, hash) < 0 || std::fflush(stdout) != 0) {
        std::perror("zodere4-clave: salida");
        ok = false;
    }
    explicit_bzero(datos, sizeof *datos);
    std::free(datos);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    bool generar = argc == 3 && std::strcmp(argv[1], "--generar") == 0;
    if (!(argc == 2 && argv[1][0] != '-') && !generar) return uso();
    const char* usuario = argv[argc - 1];
    if (!usuario_valido(usuario)) {
        std::fprintf(stderr,
                     "zodere4-clave: el usuario debe tener de 1 a %zu caracteres, sin ':' ni caracteres de "
                     "control\n",
                     kMaximo);
        return kRechazo;
    }

    char clave[kMaximo + 1];
    bool ok = generar ? generar_clave(clave) : obtener_clave(clave);
    if (ok) ok = imprimir_cuenta(usuario, clave);
    if (ok && generar) std::fprintf(stderr, "usuario: %s\nclave: %s\n", usuario, clave);
    explicit_bzero(clave, sizeof clave);
    return ok ? kOk : kRechazo;
}
