// The PROXY header a trusted balancer puts before a connection's bytes,
// versions 1 and 2 (server/proxy.cpp).
#include <gtest/gtest.h>

#include <string>

#include "proxy.h"

namespace zs {
namespace {

using Estado = CabeceraProxy::Estado;

// The length is given because the fifth byte is a zero: built from the bare literal, the string
// would stop after 4 bytes instead of holding all 12.
const std::string kFirma("\r\n\r\n\0\r\nQUIT\n", 12);
// Begins with G, which opens neither version of the header, so these bytes can stand for what
// follows a header and also for a connection that brings none.
const std::string kPeticion = "GET / HTTP/1.1\r\n";

// A version 2 header: version and command byte, family byte, then `cuerpo`
// (addresses and extensions) with its length as the header says it, which
// `largo` overrides when >= 0.
std::string v2(unsigned char orden, unsigned char familia, const std::string& cuerpo, long largo = -1) {
    // An overridden length lets a header promise more than it carries, such as 12 with only 4
    // bytes of body. Only the low 16 bits of n are written below, so a larger value would be cut
    // silently.
    size_t n = largo >= 0 ? static_cast<size_t>(largo) : cuerpo.size();
    std::string s = kFirma;
    // The high half of this byte is the version and the low half the command: 0x21 is version 2
    // with PROXY, 0x20 is version 2 with LOCAL.
    s += static_cast<char>(orden);
    s += static_cast<char>(familia);
    // High byte first, as the protocol wants: a body of 17 bytes is written 00 11, and 0x1000 is
    // written 10 00.
    s += static_cast<char>(n >> 8);
    s += static_cast<char>(n & 0xff);
    // The body goes in as given, whatever length was announced. What precedes it is 12 + 1 + 1 + 2
    // = 16 bytes, the 16 that the tests take from kMaxCabeceraProxy to size a body.
    return s + cuerpo;
}

// Source 192.0.2.7:51000, destination 198.51.100.1:443.
const std::string kDirecciones4("\xc0\x00\x02\x07\xc6\x33\x64\x01\xc7\x38\x01\xbb", 12);
// Source 2001:db8::7:51000, destination 2001:db8::1:443.
const std::string kDirecciones6 = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x07" +
                                  std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01" +
                                  std::string("\xc7\x38\x01\xbb", 4);
// Source ::ffff:192.0.2.7 in an IPv6 header.
const std::string kMapeada = std::string(10, '\0') + "\xff\xff" + std::string("\xc0\x00\x02\x07", 4) +
                             kDirecciones6.substr(16);

// The defaults from local on describe a plain header; a row for a header that names no usable
// client stops after setting local to true and so expects an empty address and port 0.
struct Caso {
    const char* nombre;
    std::string cabecera;   // what the balancer sent; a request follows it
    Estado estado;
    // True when the header is accepted but gives no TCP client: UNKNOWN, LOCAL, UNSPEC, UDP or a
    // unix socket, even if addresses are present.
    bool local = false;
    const char* cliente = "";
    // The source port, not the destination's. Zero is also a valid port in a version 1 header, so
    // only local tells the two situations apart.
    int puerto = 0;
};

// Read whole, with a request after it: the request is never part of it.
TEST(CabeceraProxy, Enteras) {
    const Caso casos[] = {
        {"v1 TCP4", "PROXY TCP4 192.0.2.7 198.51.100.1 51000 443\r\n", Estado::lista, false, "192.0.2.7", 51000},
        {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 51000 443\r\n", Estado::lista, false, "2001:db8::7", 51000},
        {"v1 TCP6 mapped", "PROXY TCP6 ::ffff:192.0.2.7 ::1 80 443\r\n", Estado::lista, false, "192.0.2.7", 80},
        {"v1 ports 0 and 65535", "PROXY TCP4 10.0.0.1 10.0.0.2 0 65535\r\n", Estado::lista, false, "10.0.0.1", 0},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", Estado::lista, true},
        {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff:: ffff:: 1 2\r\n", Estado::lista, true},
        {"v1 longest", "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
                       "65535 65535\r\n",
         Estado::lista, false, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535},
        {"v2 PROXY IPv4", v2(0x21, 0x11, kDirecciones4), Estado::lista, false, "192.0.2.7", 51000},
        {"v2 PROXY IPv6", v2(0x21, 0x21, kDirecciones6), Estado::lista, false, "2001:db8::7", 51000},
        {"v2 PROXY IPv6 mapped", v2(0x21, 0x21, kMapeada), Estado::lista, false, "192.0.2.7", 51000},
        {"v2 extensions skipped", v2(0x21, 0x11, kDirecciones4 + std::string("\x04\x00\x02xy", 5)), Estado::lista,
         false, "192.0.2.7", 51000},
        {"v2 LOCAL", v2(0x20, 0x00, ""), Estado::lista, true},
        {"v2 LOCAL with addresses", v2(0x20, 0x11, kDirecciones4), Estado::lista, true},
        {"v2 UNSPEC", v2(0x21, 0x00, ""), Estado::lista, true},
        {"v2 UDP over IPv4", v2(0x21, 0x12, kDirecciones4), Estado::lista, true},
        {"v2 unix stream", v2(0x21, 0x31, std::string(216, 'u')), Estado::lista, true},
        {"v2 as long as allowed", v2(0x21, 0x11, kDirecciones4 + std::string(kMaxCabeceraProxy - 16 - 12, '\0')),
         Estado::lista, false, "192.0.2.7", 51000},
    };
    for (const Caso& c : casos) {
        CabeceraProxy r = leer_proxy(c.cabecera + kPeticion);
        // Stops the whole test on a wrong state, since the fields checked next mean little without
        // a complete header.
        ASSERT_EQ(r.estado, c.estado) << c.nombre;
        // The length must end exactly where the request begins. With the 5 bytes of extensions it
        // is 16 + 12 + 5 = 33, so skipped extensions still count.
        EXPECT_EQ(r.largo, c.cabecera.size()) << c.nombre;
        EXPECT_EQ(r.local, c.local) << c.nombre;
        EXPECT_EQ(r.cliente, c.cliente) << c.nombre;
        EXPECT_EQ(r.puerto, c.puerto) << c.nombre;
        // Any cut before its end waits for more.
        for (size_t corte = 0; corte < c.cabecera.size(); ++corte)
            ASSERT_EQ(leer_proxy(std::string_view(c.cabecera).substr(0, corte)).estado, Estado::incompleta)
                << c.nombre << " cut at " << corte;
    }
}

// Refused, whatever comes after: with the request and with nothing more.
TEST(CabeceraProxy, Malas) {
    // There is no expected state here because each row must give mala. The cut v2 addresses
    // announce their real length, 11 or 35, so they are complete but too short for the family, and
    // waiting would not help.
    const struct {
        const char* nombre;
        std::string cabecera;
    } casos[] = {
        {"no header", "GET / HTTP/1.1\r\n"},
        {"lower case", "proxy TCP4 192.0.2.7 198.51.100.1 51000 443\r\n"},
        {"v1 LF alone", "PROXY TCP4 192.0.2.7 198.51.100.1 51000 443\n"},
        {"v1 CR inside", "PROXY TCP4 192.0.2.7\r 198.51.100.1 51000 443\r\n"},
        {"v1 unknown protocol", "PROXY UDP4 192.0.2.7 198.51.100.1 51000 443\r\n"},
        {"v1 UNKNOWN glued", "PROXY UNKNOWNX\r\n"},
        {"v1 family and address differ", "PROXY TCP4 2001:db8::7 2001:db8::1 51000 443\r\n"},
        {"v1 TCP6 with IPv4", "PROXY TCP6 192.0.2.7 198.51.100.1 51000 443\r\n"},
        {"v1 bad address", "PROXY TCP4 192.0.2 198.51.100.1 51000 443\r\n"},
        {"v1 a field missing", "PROXY TCP4 192.0.2.7 198.51.100.1 51000\r\n"},
        {"v1 a field too many", "PROXY TCP4 192.0.2.7 198.51.100.1 51000 443 1\r\n"},
        {"v1 two blanks", "PROXY TCP4 192.0.2.7  198.51.100.1 51000 443\r\n"},
        {"v1 blank at the end", "PROXY TCP4 192.0.2.7 198.51.100.1 51000 443 \r\n"},
        {"v1 port too big", "PROXY TCP4 192.0.2.7 198.51.100.1 65536 443\r\n"},
        {"v1 port with a leading zero", "PROXY TCP4 192.0.2.7 198.51.100.1 08080 443\r\n"},
        {"v1 port with a sign", "PROXY TCP4 192.0.2.7 198.51.100.1 +5100 443\r\n"},
        {"v1 port in hex", "PROXY TCP4 192.0.2.7 198.51.100.1 0x10 443\r\n"},
        {"v1 no end within 107 bytes", "PROXY UNKNOWN " + std::string(200, 'a') + "\r\n"},
        {"v2 version 1", v2(0x11, 0x11, kDirecciones4)},
        {"v2 version 3", v2(0x31, 0x11, kDirecciones4)},
        {"v2 command 2", v2(0x22, 0x11, kDirecciones4)},
        {"v2 IPv4 addresses cut", v2(0x21, 0x11, kDirecciones4.substr(0, 11))},
        {"v2 IPv6 addresses cut", v2(0x21, 0x21, kDirecciones6.substr(0, 35))},
        {"v2 longer than allowed", v2(0x21, 0x11, "", kMaxCabeceraProxy - 16 + 1)},
        {"v2 the longest length", v2(0x21, 0x11, "", 0xffff)},
        {"signature wrong at its end", std::string("\r\n\r\n\0\r\nQUIT\r", 12)},
    };
    for (const auto& c : casos) {
        // Alone, a bad header must not be taken for one still arriving; with the request behind
        // it, the extra bytes must not complete or repair it.
        for (const std::string& datos : {c.cabecera, c.cabecera + kPeticion}) {
            CabeceraProxy r = leer_proxy(datos);
            EXPECT_EQ(r.estado, Estado::mala) << c.nombre << (datos.size() > c.cabecera.size() ? " + request" : "");
            // A refusal must not leak an address already read: in the row with port 65536, the
            // source address before it is well formed.
            EXPECT_TRUE(r.cliente.empty()) << c.nombre;
        }
    }
}

// What cannot become a header is refused at once rather than waited for.
TEST(CabeceraProxy, SeRechazaEnCuantoNoPuedeSerlo) {
    // The rows come in pairs around each limit. "PROXY " plus 100 letters is 106 bytes and may
    // still end in time; one letter more reaches 107 without the line end and is refused.
    const struct {
        const char* nombre;
        std::string recibido;
        Estado estado;
    } casos[] = {
        {"nothing yet", "", Estado::incompleta},
        {"a P", "P", Estado::incompleta},
        {"a G", "G", Estado::mala},
        {"PROXY without the blank", "PROXY", Estado::incompleta},
        {"PROXY and a tab", "PROXY\t", Estado::mala},
        {"v1 without its end, 106 bytes", "PROXY " + std::string(100, 'a'), Estado::incompleta},
        {"v1 without its end, 107 bytes", "PROXY " + std::string(101, 'a'), Estado::mala},
        {"part of the v2 signature", kFirma.substr(0, 5), Estado::incompleta},
        {"the v2 signature alone", kFirma, Estado::incompleta},
        {"v2 head without its length", kFirma + "\x21\x11\x00", Estado::incompleta},
        {"v2 told long, not all there", v2(0x21, 0x11, kDirecciones4.substr(0, 4), 12), Estado::incompleta},
        {"v2 told too long: refused before it comes", v2(0x21, 0x11, "", 0x1000), Estado::mala},
        {"v2 bad version with the head only", kFirma + std::string("\x41\x11\x00\x0c", 4), Estado::mala},
    };
    // Each row is a single call on all the bytes received so far. A length of 0x1000 is refused
    // with no body present, so the verdict comes from the 16-byte head alone.
    for (const auto& c : casos) EXPECT_EQ(leer_proxy(c.recibido).estado, c.estado) << c.nombre;
}

}  // namespace
}  // namespace zs
