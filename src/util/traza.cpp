#include "util/traza.h"

#include <array>
#include <strings.h>

namespace zodere4 {

bool es_cabecera_secreta(std::string_view nombre) {
    static constexpr std::array<std::string_view, 4> kSecretas = {
        "Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"};
    for (std::string_view s : kSecretas) {
        if (nombre.size() == s.size() && strncasecmp(nombre.data(), s.data(), s.size()) == 0) return true;
    }
    return false;
}

}  // namespace zodere4
