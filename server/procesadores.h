// The CPUs the server may really run on (its affinity mask and its cgroup's
// CPU quota), from which the connection loops and the CGI workers are
// reckoned when the settings do not name them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "servidor.h"

namespace zs {

struct Procesadores {
    int afinidad = 1;  // CPUs in the affinity mask
    int cuota = 0;     // CPUs the cgroup's cpu.max allows, rounded up; 0: no quota
    // The smaller of the two: what the defaults follow.
    int usables() const { return cuota > 0 && cuota < afinidad ? cuota : afinidad; }
};

// The CPUs of this process, read now.
Procesadores procesadores();

// The cgroup v2 path in the text of /proc/self/cgroup (the "0::/path"
// line); empty when there is none.
std::string ruta_de_cgroup(std::string_view texto);

// The whole CPUs a cpu.max text ("QUOTA PERIOD") allows, rounded up and at
// least 1; 0 for "max" (no quota) or a text that does not read as one.
int cpus_de_cpu_max(std::string_view texto);

// The smallest quota of the cgroup at `ruta` and of each parent up to the
// root, whose limits hold for it too; 0: none.  `leer` gives the cpu.max
// text of a cgroup path ("/a/b", ..., "/"), empty when there is none.
int cuota_de_cgroup(std::string_view ruta, const std::function<std::string(const std::string&)>& leer);

// The loops and workers chosen and where they come from, as start-up and
// -t print them: "2 connection loops, 4 CGI workers; 2 CPUs".  A figure
// from the settings says "as set"; the CPUs say when the cgroup's quota is
// what limits them.
std::string figuras_de_procesos(const Ajustes& a, clave_valor* param);

}  // namespace zs
