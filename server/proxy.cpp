// PROXY protocol headers, versions 1 (one text line) and 2 (binary), read
// from the bytes received so far; a pure function over a span, so it can
// be fed the stream as it comes and fuzzed.
#include "proxy.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>

namespace zs {
namespace {

using Estado = CabeceraProxy::Estado;

constexpr std::string_view kFirmaV1 = "PROXY ";
constexpr std::string_view kFirmaV2{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr size_t kMaxLineaV1 = 107;  // CR LF included

CabeceraProxy con_estado(Estado e, size_t largo = 0) {
    CabeceraProxy c;
    c.estado = e;
    c.largo = largo;
    return c;
}

// True while `recibido` is a prefix of `firma` or starts with it.
bool empieza_como(std::string_view recibido, std::string_view firma) {
    size_t n = std::min(recibido.size(), firma.size());
    return recibido.substr(0, n) == firma.substr(0, n);
}

// The numeric text of an address, an IPv4 address mapped into IPv6 as the
// IPv4 one (as the server writes a client's own address).
bool texto_de(int familia, const unsigned char* bytes, std::string* texto) {
    char buf[INET6_ADDRSTRLEN];
    if (familia == AF_INET6 && IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(bytes))) {
        familia = AF_INET;
        bytes += 12;
    }
    if (inet_ntop(familia, bytes, buf, sizeof buf) == nullptr) return false;
    *texto = buf;
    return true;
}

// A port in decimal: digits only, no sign, at most 65535.
bool leer_puerto(std::string_view s, int* puerto) {
    if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return false;
    int n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n > 65535) return false;
    *puerto = n;
    return true;
}

// The next field of a line, up to one blank; false when there is none.
bool campo(std::string_view* resto, std::string_view* valor) {
    size_t blanco = resto->find(' ');
    if (blanco == 0 || blanco == std::string_view::npos) return false;
    *valor = resto->substr(0, blanco);
    resto->remove_prefix(blanco + 1);
    return true;
}

// "PROXY TCP4 src dst sport dport\r\n", TCP6 likewise, or "PROXY UNKNOWN...".
CabeceraProxy version_1(std::string_view recibido) {
    // The line ends at its first LF, which a CR must precede.
    size_t lf = recibido.substr(0, kMaxLineaV1).find('\n');
    if (lf == std::string_view::npos)
        return con_estado(recibido.size() < kMaxLineaV1 ? Estado::incompleta : Estado::mala);
    CabeceraProxy c = con_estado(Estado::mala);
    if (recibido[lf - 1] != '\r') return c;
    std::string_view linea = recibido.substr(kFirmaV1.size(), lf - 1 - kFirmaV1.size());
    if (linea.find('\r') != std::string_view::npos) return c;
    size_t largo = lf + 1;
    if (linea == "UNKNOWN" || linea.starts_with("UNKNOWN ")) {
        c = con_estado(Estado::lista, largo);
        c.local = true;
        return c;
    }
    int familia = linea.starts_with("TCP4 ") ? AF_INET : linea.starts_with("TCP6 ") ? AF_INET6 : 0;
    if (familia == 0) return c;
    std::string_view resto = linea.substr(5), origen, destino, puerto_origen;
    if (!campo(&resto, &origen) || !campo(&resto, &destino) || !campo(&resto, &puerto_origen)) return c;
    // Addresses parse whole: inet_pton takes a zero-terminated text.
    std::string a(origen), b(destino);
    unsigned char bytes_a[16], bytes_b[16];
    int p_origen = 0, p_destino = 0;
    if (inet_pton(familia, a.c_str(), bytes_a) != 1 || inet_pton(familia, b.c_str(), bytes_b) != 1 ||
        !leer_puerto(puerto_origen, &p_origen) || !leer_puerto(resto, &p_destino))
        return c;
    c = con_estado(Estado::lista, largo);
    if (!texto_de(familia, bytes_a, &c.cliente)) return con_estado(Estado::mala);
    c.puerto = p_origen;
    return c;
}

uint16_t de_red(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The signature, version and command, family, length, then the addresses
// and extensions, which are skipped.
CabeceraProxy version_2(std::string_view recibido) {
    if (recibido.size() < 16) return con_estado(Estado::incompleta);
    const auto* p = reinterpret_cast<const unsigned char*>(recibido.data());
    unsigned version = p[12] >> 4, orden = p[12] & 0x0f;
    if (version != 2 || orden > 1) return con_estado(Estado::mala);
    size_t largo = 16 + de_red(p + 14);
    if (largo > kMaxCabeceraProxy) return con_estado(Estado::mala);
    if (recibido.size() < largo) return con_estado(Estado::incompleta);
    CabeceraProxy c = con_estado(Estado::lista, largo);
    const unsigned char* direcciones = p + 16;
    size_t espacio = largo - 16;
    // LOCAL: the balancer speaks for itself.  Other families than TCP over
    // IPv4 and IPv6 carry no client address of use here.
    if (orden == 0 || (p[13] != 0x11 && p[13] != 0x21)) {
        c.local = true;
        return c;
    }
    bool v4 = p[13] == 0x11;
    size_t necesario = v4 ? 12 : 36;
    if (espacio < necesario) return con_estado(Estado::mala);
    if (!texto_de(v4 ? AF_INET : AF_INET6, direcciones, &c.cliente)) return con_estado(Estado::mala);
    c.puerto = de_red(direcciones + (v4 ? 8 : 32));
    return c;
}

}  // namespace

CabeceraProxy leer_proxy(std::string_view recibido) {
    if (recibido.empty()) return con_estado(Estado::incompleta);
    if (empieza_como(recibido, kFirmaV2)) {
        return recibido.size() < kFirmaV2.size() ? con_estado(Estado::incompleta) : version_2(recibido);
    }
    if (empieza_como(recibido, kFirmaV1)) {
        return recibido.size() < kFirmaV1.size() ? con_estado(Estado::incompleta) : version_1(recibido);
    }
    return con_estado(Estado::mala);
}

}  // namespace zs
