// The CPUs the server may run on: the affinity mask (taskset, a cpuset) and
// the cgroup v2 CPU quota (a container's --cpus), the smaller of the two.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <fstream>
#include <iterator>

#include "procesadores.h"

namespace zs {
namespace {

// The unified hierarchy, where cpu.max lives.
constexpr char kCgroups[] = "/sys/fs/cgroup";

// A file that cannot be opened reads as empty text, which the parsers below take as no path or no
// quota rather than as an error.
std::string leer_archivo(const std::string& ruta) {
    std::ifstream f(ruta);
    return f ? std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()) : std::string();
}

// The whole text must be one number that fits: "max", "100x" and an empty text all fail.
bool leer_numero(std::string_view s, uint64_t* n) {
    auto [fin, ec] = std::from_chars(s.data(), s.data() + s.size(), *n);
    return ec == std::errc() && fin == s.data() + s.size() && !s.empty();
}

// The CPUs of the affinity mask.  The set is sized at run time and grown
// until the kernel takes it: a fixed cpu_set_t holds 1024 CPUs, and the
// call fails outright on a machine with more.
int cpus_de_afinidad() {
    long configuradas = sysconf(_SC_NPROCESSORS_CONF);
    int n = configuradas > CPU_SETSIZE ? static_cast<int>(configuradas) : CPU_SETSIZE;
    // Doubles from at least CPU_SETSIZE (1024, 2048, ...) and gives up past 4194304, so a kernel
    // that keeps refusing cannot hold start-up in the loop.
    for (; n <= (1 << 22); n *= 2) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (set == nullptr) break;
        // The _S macros and the system call take the size in bytes, not the number of CPUs.
        size_t medida = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(medida, set);
        int r = sched_getaffinity(0, medida, set);
        // Kept before CPU_FREE, which could change errno.
        int error = errno;
        int cuantas = r == 0 ? CPU_COUNT_S(medida, set) : 0;
        CPU_FREE(set);
        if (r == 0) return cuantas > 0 ? cuantas : 1;
        // EINVAL is how the kernel says the set is too small; a larger set would not cure another
        // error.
        if (error != EINVAL) break;
    }
    // Without a mask the CPUs online stand in for it, and 1 if even those are unknown.
    long en_linea = sysconf(_SC_NPROCESSORS_ONLN);
    return en_linea > 0 ? static_cast<int>(std::min(en_linea, static_cast<long>(INT_MAX))) : 1;
}

}  // namespace

std::string ruta_de_cgroup(std::string_view texto) {
    while (!texto.empty()) {
        size_t fin = texto.find('\n');
        std::string_view linea = texto.substr(0, fin);
        // "0::/a/b" gives "/a/b". Lines of v1 hierarchies, such as "4:memory:/a", start otherwise
        // and are passed over.
        if (linea.substr(0, 3) == "0::" && linea.size() > 3 && linea[3] == '/') return std::string(linea.substr(3));
        if (fin == std::string_view::npos) break;
        texto.remove_prefix(fin + 1);
    }
    return {};
}

int cpus_de_cpu_max(std::string_view texto) {
    while (!texto.empty() && (texto.back() == '\n' || texto.back() == ' ')) texto.remove_suffix(1);
    size_t blanco = texto.find(' ');
    if (blanco == std::string_view::npos) return 0;
    uint64_t cuota = 0, periodo = 0;
    if (!leer_numero(texto.substr(0, blanco), &cuota) || !leer_numero(texto.substr(blanco + 1), &periodo) ||
        periodo == 0)
        return 0;  // "max PERIOD" among them
    // "150000 100000" gives 1 and a remainder, so 2. Adding the remainder test, instead of periodo
    // - 1 beforehand, cannot overflow.
    uint64_t cpus = cuota / periodo + (cuota % periodo != 0);
    // Only a quota of 0 gets here; returning 0 would read as no quota at all.
    if (cpus < 1) return 1;
    return cpus > INT_MAX ? INT_MAX : static_cast<int>(cpus);
}

// Walks up from the cgroup: "/a/b" reads "/a/b", then "/a", then "/", and keeps the smallest quota
// found.
int cuota_de_cgroup(std::string_view ruta, const std::function<std::string(const std::string&)>& leer) {
    int menor = 0;
    std::string actual(ruta);
    while (!actual.empty() && actual.back() == '/') actual.pop_back();
    for (;;) {
        int c = cpus_de_cpu_max(leer(actual.empty() ? "/" : actual));
        // 0 in `menor` means none found yet, so it is tested apart, or no quota could ever be
        // smaller.
        if (c > 0 && (menor == 0 || c < menor)) menor = c;
        // Tested after the read, so the root, held here as an empty string, is read once as well.
        if (actual.empty()) return menor;
        size_t barra = actual.rfind('/');
        // A path without any '/' is emptied whole, so the loop ends for it too.
        actual.erase(barra == std::string::npos ? 0 : barra);
    }
}

Procesadores procesadores() {
    Procesadores p;
    p.afinidad = cpus_de_afinidad();
    std::string ruta = ruta_de_cgroup(leer_archivo("/proc/self/cgroup"));
    if (!ruta.empty())
        p.cuota = cuota_de_cgroup(ruta, [](const std::string& r) {
            // The root's "/" is dropped to avoid a doubled slash before cpu.max.
            return leer_archivo(std::string(kCgroups) + (r == "/" ? "" : r) + "/cpu.max");
        });
    return p;
}

std::string figuras_de_procesos(const Ajustes& a, clave_valor* param) {
    auto figura = [&](int n, const char* una, const char* varias, const char* clave) {
        std::string s = std::to_string(n) + " " + (n == 1 ? una : varias);
        if (util_buscar(param, clave) != nullptr) s += " as set";
        return s;
    };
    Procesadores p = procesadores();
    int cpus = p.usables();
    // With 8 CPUs in the mask and a quota of 2 this ends in "2 CPUs by the cgroup's cpu.max"; a
    // quota of 8 or more adds nothing.
    return figura(a.procesos_red, "connection loop", "connection loops", "server.procesos.red") + ", " +
           figura(a.cgi_procesos, "CGI worker", "CGI workers", "server.cgi.procesos") + "; " + std::to_string(cpus) +
           (cpus == 1 ? " CPU" : " CPUs") + (cpus < p.afinidad ? " by the cgroup's cpu.max" : "");
}

}  // namespace zs
