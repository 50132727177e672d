// Address lists of the settings, and which connections owe a PROXY header.
#include "origen.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>


namespace zs {
namespace {

// Splits the entry at its first '/', tries IPv4 before IPv6, and writes *red only once everything
// is accepted, so a refused entry leaves the caller's value alone. A bare address gets the full
// prefix, 32 or 128, and so names a single host.
bool leer_red(std::string_view entrada, Red* red) {
    std::string_view direccion = entrada.substr(0, entrada.find('/'));
    // inet_pton needs a NUL-terminated string, and a view into a longer list does not end in one.
    std::string texto(direccion);
    Red r;
    if (inet_pton(AF_INET, texto.c_str(), r.bytes) == 1) r.v6 = false;
    else if (inet_pton(AF_INET6, texto.c_str(), r.bytes) == 1) r.v6 = true;
    else return false;
    int maximo = r.v6 ? 128 : 32;
    r.prefijo = maximo;
    if (direccion.size() < entrada.size()) {
        std::string_view bits = entrada.substr(direccion.size() + 1);
        // from_chars stops at the first character it cannot use, so `fin` has to reach the end:
        // "8x" is refused. It also reads "-1", hence the test for a negative prefix.
        auto [fin, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), r.prefijo);
        if (bits.empty() || ec != std::errc() || fin != bits.data() + bits.size() || r.prefijo < 0 ||
            r.prefijo > maximo)
            return false;
    }
    // A mapped entry, as the log writes an IPv4 client of a dual-stack
    // socket, is kept as the IPv4 range it names: clients are matched as
    // IPv4 (en_redes_de), so kept mapped it would never match anyone.
    static constexpr unsigned char kMapeada[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (r.v6 && r.prefijo >= 96 && memcmp(r.bytes, kMapeada, sizeof kMapeada) == 0) {
        memmove(r.bytes, r.bytes + 12, 4);
        memset(r.bytes + 4, 0, 12);
        r.v6 = false;
        r.prefijo -= 96;
    }
    *red = r;
    return true;
}

bool coincide(const Red& r, bool v6, const unsigned char* bytes) {
    if (r.v6 != v6) return false;
    int enteros = r.prefijo / 8, resto = r.prefijo % 8;
    if (memcmp(r.bytes, bytes, static_cast<size_t>(enteros)) != 0) return false;
    // Needed before the mask: a full prefix has no next byte to read (index 4 of an IPv4 address,
    // 16 of an IPv6 one).
    if (resto == 0) return true;
    auto mascara = static_cast<unsigned char>(0xff << (8 - resto));
    return (r.bytes[enteros] & mascara) == (bytes[enteros] & mascara);
}

bool en_redes_de(const std::vector<Red>& redes, bool v6, const unsigned char* bytes) {
    // An IPv4 client of a dual-stack socket is matched as IPv4.
    if (v6 && IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(bytes))) {
        v6 = false;
        bytes += 12;
    }
    for (const Red& r : redes)
        if (coincide(r, v6, bytes)) return true;
    return false;
}

// Tells whether the setting is present, not whether it was good: a bad list is reported in `r` and
// still gives true, with *redes unchanged.
bool lista_de(clave_valor* param, const char* clave, std::vector<Red>* redes, Revision* r) {
    const char* v = util_buscar(param, clave);
    if (v == nullptr) return false;
    std::string malo;
    if (!leer_redes(v, redes, &malo))
        r->problema(std::string("setting ") + clave + ": '" + malo +
                               "' is not a numeric address or CIDR range");
    return true;
}

}  // namespace

// The address is cleared first, so one that does not parse keeps family 0, which en_redes matches
// with nothing; the port is 0 too.
bool direccion_de(const std::string& texto, sockaddr_storage* d) {
    *d = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(d);
    if (inet_pton(AF_INET, texto.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(d);
    if (inet_pton(AF_INET6, texto.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        return true;
    }
    return false;
}

bool leer_redes(std::string_view texto, std::vector<Red>* redes, std::string* malo) {
    // Gathered aside and moved in at the end: the new list replaces the old one whole. An empty or
    // blank text is a good, empty list.
    std::vector<Red> leidas;
    while (!texto.empty()) {
        size_t inicio = texto.find_first_not_of(" \t,");
        if (inicio == std::string_view::npos) break;
        texto.remove_prefix(inicio);
        // The last entry has no separator after it; min turns the npos of that search into the
        // rest of the text.
        size_t fin = std::min(texto.find_first_of(" \t,"), texto.size());
        Red r;
        if (!leer_red(texto.substr(0, fin), &r)) {
            *malo = texto.substr(0, fin);
            return false;
        }
        leidas.push_back(r);
        texto.remove_prefix(fin);
    }
    *redes = std::move(leidas);
    return true;
}

bool en_redes(const std::vector<Red>& redes, const sockaddr_storage& d) {
    if (d.ss_family == AF_INET)
        return en_redes_de(redes, false,
                           reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in&>(d).sin_addr));
    if (d.ss_family == AF_INET6)
        return en_redes_de(redes, true, reinterpret_cast<const sockaddr_in6&>(d).sin6_addr.s6_addr);
    return false;
}

bool en_redes(const std::vector<Red>& redes, const std::string& texto) {
    sockaddr_storage d;
    return direccion_de(texto, &d) && en_redes(redes, d);
}

void leer_ajustes_de_origen(clave_valor* param, Ajustes* a, Revision* r) {
    lista_de(param, "server.proxy.desde", &a->proxy_desde, r);
    if (const char* v = util_buscar(param, "server.estado")) {
        std::string_view camino = v;
        // An empty value passes this test and is stored as it is.
        if (!camino.empty() && (camino[0] != '/' || camino.find_first_of("?# \t") != std::string_view::npos))
            r->problema(std::string("setting server.estado must be a path such as /estado, not '") + v +
                                   "'");
        else
            a->estado = camino;
    }
    // Only this machine, unless told.
    if (!lista_de(param, "server.estado.desde", &a->estado_desde, r)) {
        // Reached only when the setting is absent. One present but empty gives an empty list,
        // which matches no address.
        std::string malo;
        leer_redes("127.0.0.0/8 ::1", &a->estado_desde, &malo);
    }
}

Proxy proxy_de(const Ajustes& a, const sockaddr_storage& d, bool tls) {
    if (a.proxy_desde.empty() || tls) return Proxy::no;
    return en_redes(a.proxy_desde, d) ? Proxy::debida : Proxy::prohibida;
}

}  // namespace zs
