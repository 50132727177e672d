// Address lists of the settings and which connections owe a PROXY header
// (server/origen.cpp).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "origen.h"
#include "util.h"

namespace zs {
namespace {

// Lets unique_ptr release a settings list through util_borrar, so the lists are freed even when an
// ASSERT leaves the test early.
struct Borrar {
    void operator()(clave_valor* l) const { util_borrar(l); }
};
using Lista = std::unique_ptr<clave_valor, Borrar>;

// Callers use the result as a temporary, so the list is freed at the end of the statement that
// reads it. The settings checked afterwards must not point into it.
Lista ajustes(std::initializer_list<std::pair<const char*, const char*>> pares) {
    Lista l(util_nuevo());
    for (const auto& [clave, valor] : pares) util_agregar(l.get(), clave, valor);
    return l;
}

// For lists that are expected to be good. A bad one is recorded as a failure with the offending
// entry, but the test carries on with what was read.
std::vector<Red> redes(const char* texto) {
    std::vector<Red> r;
    std::string malo;
    EXPECT_TRUE(leer_redes(texto, &r, &malo)) << texto << ": " << malo;
    return r;
}

// Spaces, commas and tabs separate entries, and a list of separators alone is a valid empty one.
// Prefixes run from 0 to 32 or 128 and must be plain digits; names and zone suffixes are refused.
TEST(ListaDeRedes, EntradasBuenasYLaPrimeraMala) {
    struct Caso {
        const char* texto;
        size_t entradas;    // when read
        const char* malo;   // null: the list reads
    } casos[] = {
        {"127.0.0.1 ::1 10.0.0.0/8 fd00::/8", 4, nullptr},
        {"10.0.0.1,10.0.0.2\t10.0.0.3", 3, nullptr},
        {"", 0, nullptr},
        {" ,\t ", 0, nullptr},
        {"0.0.0.0/0 ::/0", 2, nullptr},
        {"10.0.0.1/32 ::1/128", 2, nullptr},
        {"10.0.0.0/33", 0, "10.0.0.0/33"},
        {"::/129", 0, "::/129"},
        {"10.0.0.0/", 0, "10.0.0.0/"},
        {"10.0.0.0/-1", 0, "10.0.0.0/-1"},
        {"10.0.0.0/+8", 0, "10.0.0.0/+8"},
        {"10.0.0.0/8x", 0, "10.0.0.0/8x"},
        {"10.0.0.0/8/8", 0, "10.0.0.0/8/8"},
        {"1.2.3", 0, "1.2.3"},
        {"127.0.0.1 localhost ::1", 0, "localhost"},
        {"10.0.0.1 fe80::1%eth0", 0, "fe80::1%eth0"},
        {"/8", 0, "/8"},
    };
    for (const Caso& c : casos) {
        // Starts with two entries so that the checks can tell a list that was replaced, even by an
        // empty one, from a list left untouched.
        std::vector<Red> r(2);  // what was there before
        std::string malo;
        bool leida = leer_redes(c.texto, &r, &malo);
        EXPECT_EQ(leida, c.malo == nullptr) << c.texto;
        if (c.malo == nullptr) {
            EXPECT_EQ(r.size(), c.entradas) << c.texto;
        } else {
            EXPECT_EQ(malo, c.malo) << c.texto;
            EXPECT_EQ(r.size(), 2u) << c.texto << ": a bad list leaves the old one";
        }
    }
}

TEST(ListaDeRedes, QueDireccionesCaenDentro) {
    struct Caso {
        const char* lista;
        const char* direccion;
        bool dentro;
    } casos[] = {
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"10.1.2.3", "10.1.2.3", true},            // no prefix: the whole address
        {"10.1.2.3", "10.1.2.4", false},
        {"10.1.2.3/32", "10.1.2.3", true},
        {"192.168.0.0/23", "192.168.1.255", true},  // a prefix inside a byte
        {"192.168.0.0/23", "192.168.2.0", false},
        {"192.168.1.7/23", "192.168.0.1", true},    // host bits of the entry do not count
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "2001:db8::1", false},        // each family its own
        {"::/0", "2001:db8::1", true},
        {"::/0", "10.0.0.1", false},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"2001:db8::1", "2001:db8::1", true},
        {"2001:db8::1", "2001:db8::2", false},
        {"::1/128", "::1", true},
        // An IPv4 client of a dual-stack socket is an IPv4 one.
        {"10.0.0.0/8", "::ffff:10.1.2.3", true},
        {"10.0.0.0/8", "::ffff:11.1.2.3", false},
        {"::/0", "::ffff:10.1.2.3", false},
        // ...and so is a mapped entry, the way the access log writes such a client.
        {"::ffff:10.0.0.5", "::ffff:10.0.0.5", true},
        {"::ffff:10.0.0.5", "10.0.0.5", true},
        {"::ffff:10.0.0.0/104", "10.200.0.1", true},
        {"::ffff:10.0.0.0/104", "11.0.0.1", false},
        {"10.0.0.0/8 2001:db8::/32", "2001:db8::7", true},
        {"", "10.0.0.1", false},
        {"10.0.0.0/8", "no es una direccion", false},
    };
    // An address that cannot be read belongs to no list, and neither does any address when the
    // list is empty.
    for (const Caso& c : casos)
        EXPECT_EQ(en_redes(redes(c.lista), std::string(c.direccion)), c.dentro) << c.lista << " / " << c.direccion;
}

TEST(Proxy, QuienDebeCabecera) {
    // Without balancers no connection owes a header. With some configured, on the plain port a
    // listed address owes one and any other address must not send it. The TLS port stays out of
    // this either way.
    struct Caso {
        const char* balanceadores;
        const char* cliente;
        bool tls;
        Proxy debe;
    } casos[] = {
        {"", "10.0.0.1", false, Proxy::no},                  // no balancer trusted
        {"10.0.0.1", "10.0.0.1", false, Proxy::debida},
        {"10.0.0.1", "10.0.0.2", false, Proxy::prohibida},
        {"10.0.0.1", "10.0.0.1", true, Proxy::no},           // never on the TLS port
        {"10.0.0.1", "10.0.0.2", true, Proxy::no},
        {"10.0.0.0/24", "::ffff:10.0.0.9", false, Proxy::debida},
        {"fd00::/8", "fd12::1", false, Proxy::debida},
        {"fd00::/8", "2001:db8::1", false, Proxy::prohibida},
    };
    for (const Caso& c : casos) {
        Ajustes a;
        a.proxy_desde = redes(c.balanceadores);
        sockaddr_storage d;
        // Must stop the test on failure, because d is not initialised and would be used below.
        ASSERT_TRUE(direccion_de(c.cliente, &d)) << c.cliente;
        EXPECT_EQ(proxy_de(a, d, c.tls), c.debe) << c.balanceadores << " / " << c.cliente << (c.tls ? " tls" : "");
    }
}

TEST(AjustesDeOrigen, ValoresYProblemas) {
    // A bad value must give exactly one problem with this wording and leave the path empty.
    struct Caso {
        const char* nombre;
        std::vector<std::pair<const char*, const char*>> pares;
        const char* problema;   // the one expected; null: none
        const char* estado;     // the path read
    } casos[] = {
        {"nothing set", {}, nullptr, ""},
        {"a path", {{"server.estado", "/estado"}}, nullptr, "/estado"},
        {"empty path: none", {{"server.estado", ""}}, nullptr, ""},
        {"not a path", {{"server.estado", "estado"}},
         "setting server.estado must be a path such as /estado, not 'estado'", ""},
        {"a query", {{"server.estado", "/estado?x=1"}},
         "setting server.estado must be a path such as /estado, not '/estado?x=1'", ""},
        {"a blank", {{"server.estado", "/estado "}},
         "setting server.estado must be a path such as /estado, not '/estado '", ""},
        {"a bad balancer", {{"server.proxy.desde", "10.0.0.1 balanceador"}},
         "setting server.proxy.desde: 'balanceador' is not a numeric address or CIDR range", ""},
        {"a bad client of the status page", {{"server.estado.desde", "10.0.0.0/40"}},
         "setting server.estado.desde: '10.0.0.0/40' is not a numeric address or CIDR range", ""},
    };
    for (const Caso& c : casos) {
        Lista l(util_nuevo());
        for (const auto& [clave, valor] : c.pares) util_agregar(l.get(), clave, valor);
        Ajustes a;
        Revision r;
        leer_ajustes_de_origen(l.get(), &a, &r);
        EXPECT_EQ(a.estado, c.estado) << c.nombre;
        if (c.problema == nullptr) {
            // The streamed message is evaluated only when the check fails, so front() is not
            // called on an empty list.
            EXPECT_TRUE(r.problemas.empty()) << c.nombre << ": " << r.problemas.front().texto;
        } else {
            // Guards the index below, and requires that one bad setting is not reported twice.
            ASSERT_EQ(r.problemas.size(), 1u) << c.nombre;
            EXPECT_EQ(r.problemas[0].texto, c.problema) << c.nombre;
        }
        EXPECT_TRUE(r.avisos.empty()) << c.nombre;
    }
}

TEST(AjustesDeOrigen, LaPaginaDeEstadoEsDeEstaMaquinaSalvoQueSeDigaOtraCosa) {
    Ajustes a;
    Revision r;
    leer_ajustes_de_origen(ajustes({}).get(), &a, &r);
    EXPECT_TRUE(en_redes(a.estado_desde, std::string("127.0.0.1")));
    EXPECT_TRUE(en_redes(a.estado_desde, std::string("127.8.9.10")));
    EXPECT_TRUE(en_redes(a.estado_desde, std::string("::1")));
    EXPECT_TRUE(en_redes(a.estado_desde, std::string("::ffff:127.0.0.1")));
    EXPECT_FALSE(en_redes(a.estado_desde, std::string("10.0.0.1")));
    // Unlike the status page, the list of balancers has no default entries.
    EXPECT_TRUE(a.proxy_desde.empty());

    Ajustes b;
    // A configured list replaces the default instead of adding to it, so this machine loses access
    // unless it is listed.
    leer_ajustes_de_origen(ajustes({{"server.estado.desde", "10.0.0.0/8"}}).get(), &b, &r);
    EXPECT_TRUE(en_redes(b.estado_desde, std::string("10.0.0.1")));
    EXPECT_FALSE(en_redes(b.estado_desde, std::string("127.0.0.1")));
    // Set empty: nobody, not the default.
    Ajustes c;
    // The reader has to tell a setting that is present but empty from one that is absent, since
    // the two give opposite results for local clients.
    leer_ajustes_de_origen(ajustes({{"server.estado.desde", ""}}).get(), &c, &r);
    EXPECT_TRUE(c.estado_desde.empty());
    EXPECT_TRUE(r.problemas.empty());
}

}  // namespace
}  // namespace zs
