// Admission (server/admision.cpp): the memory budget and each address's
// share of it, connections per address, the module rate buckets and the key
// a client's figures are kept under.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "admision.h"
#include "compartida.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace zs {
namespace {

using namespace std::chrono_literals;

// An admission with a budget of 100 bytes, 40 of them for one address.
struct Banco {
    Admision ad;
    std::deque<Cuenta> cuentas;  // stable addresses, as the connections' own
    uint64_t siguiente = 1;

    Banco() {
        ad.cupos.max_conexiones = 100;
        ad.cupos.max_memoria = 100;
        ad.cupos.max_memoria_ip = 40;
        ad.cupos.max_conexiones_ip = 8;
    }
    Cuenta& entra(const char* clave) {
        Cuenta& k = cuentas.emplace_back();
        EXPECT_EQ(admitir(ad, clave, siguiente++, &k), Admitida::si) << clave;
        return k;
    }
};

TEST(Memoria, CadaDireccionCuentaHastaSuParte) {
    Banco b;
    Cuenta& a1 = b.entra("192.0.2.1");
    Cuenta& a2 = b.entra("192.0.2.1");
    Cuenta& otra = b.entra("192.0.2.2");

    retener(b.ad, a1, 30, 0);
    EXPECT_EQ(b.ad.memoria, 30u);
    EXPECT_TRUE(memoria_libre(b.ad, a2));
    // Two connections of one address fill its share together.
    retener(b.ad, a2, 10, 0);
    EXPECT_FALSE(memoria_libre(b.ad, a1));
    EXPECT_FALSE(memoria_libre(b.ad, a2));
    EXPECT_TRUE(memoria_libre(b.ad, otra));
    // What it holds past its share stalls nobody else.
    retener(b.ad, a1, 500, 0);
    EXPECT_EQ(b.ad.memoria, 40u);
    EXPECT_EQ(b.ad.ocupada, 40u);
    Cuenta& tercera = b.entra("192.0.2.3");
    retener(b.ad, otra, 39, 0);
    EXPECT_TRUE(memoria_libre(b.ad, tercera));
    retener(b.ad, tercera, 21, 0);  // 40 + 39 + 21: the budget is full
    EXPECT_FALSE(memoria_libre(b.ad, b.entra("192.0.2.4")));
    EXPECT_FALSE(memoria_libre(b.ad, otra));

    // A smaller share counted again after a reload.
    b.ad.cupos.max_memoria_ip = 20;
    recontar(b.ad);
    EXPECT_EQ(b.ad.memoria, 60u);
    EXPECT_TRUE(memoria_libre(b.ad, b.cuentas.back()));

    for (Cuenta& k : b.cuentas) retener(b.ad, k, 0, 0);
    EXPECT_EQ(b.ad.memoria, 0u);
    EXPECT_EQ(b.ad.ocupada, 0u);
    EXPECT_EQ(b.ad.clientes.at("192.0.2.1").respuestas, 0u);
}

TEST(Memoria, LosCuerposNoFrenanPeticionesEnterasPeroSiOtrosCuerpos) {
    Banco b;
    Cuenta& a = b.entra("192.0.2.1");
    Cuenta& otra = b.entra("192.0.2.2");
    retener(b.ad, a, 0, 40);
    EXPECT_EQ(b.ad.memoria, 0u);
    EXPECT_EQ(b.ad.ocupada, 40u);
    // Handing a request over frees its body: it must not wait for bodies.
    EXPECT_TRUE(memoria_libre(b.ad, a));
    EXPECT_FALSE(cabe_cuerpo(b.ad, a));
    EXPECT_TRUE(cabe_cuerpo(b.ad, otra));
    // Answers and bodies of one address share its part.
    retener(b.ad, a, 0, 0);
    retener(b.ad, otra, 25, 15);
    EXPECT_FALSE(cabe_cuerpo(b.ad, otra));
    EXPECT_TRUE(memoria_libre(b.ad, otra));
    // ...and every address's the budget.
    Cuenta& c = b.entra("192.0.2.3");
    Cuenta& d = b.entra("192.0.2.4");
    retener(b.ad, c, 0, 40);
    retener(b.ad, d, 0, 20);
    EXPECT_EQ(b.ad.ocupada, 100u);
    EXPECT_FALSE(cabe_cuerpo(b.ad, b.entra("192.0.2.5")));
    EXPECT_TRUE(memoria_libre(b.ad, b.cuentas.back()));
}

// Bodies read in part must never all wait for memory each of them holds:
// past an address's share its oldest body goes on, past the budget the
// oldest of all.
TEST(Memoria, SigueElCuerpoMasAntiguo) {
    Banco b;
    Cuenta& primera = b.entra("192.0.2.9");
    Cuenta& a1 = b.entra("192.0.2.1");
    Cuenta& a2 = b.entra("192.0.2.1");
    for (Cuenta* k : {&primera, &a1, &a2}) en_curso(b.ad, *k);
    retener(b.ad, primera, 0, 5);
    retener(b.ad, a1, 0, 20);
    retener(b.ad, a2, 0, 20);
    EXPECT_TRUE(sigue_cuerpo(b.ad, primera));
    EXPECT_TRUE(sigue_cuerpo(b.ad, a1));   // the oldest of its address
    EXPECT_FALSE(sigue_cuerpo(b.ad, a2));

    // The budget full of others' answers: the oldest body of all alone.
    Cuenta& c = b.entra("192.0.2.3");
    Cuenta& d = b.entra("192.0.2.4");
    retener(b.ad, c, 40, 0);
    retener(b.ad, d, 40, 0);
    EXPECT_TRUE(sigue_cuerpo(b.ad, primera));
    EXPECT_FALSE(sigue_cuerpo(b.ad, a1));
    EXPECT_FALSE(sigue_cuerpo(b.ad, a2));

    fuera_de_curso(b.ad, primera);
    retener(b.ad, primera, 0, 0);
    EXPECT_TRUE(sigue_cuerpo(b.ad, a1));
    EXPECT_FALSE(sigue_cuerpo(b.ad, a2));
    fuera_de_curso(b.ad, a1);
    fuera_de_curso(b.ad, a1);  // twice is once
    EXPECT_TRUE(sigue_cuerpo(b.ad, a2));
    EXPECT_FALSE(a1.en_curso);
    EXPECT_EQ(b.ad.en_curso.size(), 1u);
    EXPECT_EQ(b.ad.clientes.at("192.0.2.1").en_curso.size(), 1u);
}

struct Cerrar {
    void operator()(Compartida* c) const { destruir_compartida(c); }
};

// Counted here alone and in the table several loops share alike.
class PorDireccion : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ad.cupos.max_conexiones_ip = 2;
        ad.cupos.limite_modulos = 2;
        if (GetParam()) {
            tabla.reset(crear_compartida(64));
            ASSERT_NE(tabla, nullptr);
            ad.compartida = tabla.get();
        }
    }
    Admision ad;
    std::unique_ptr<Compartida, Cerrar> tabla;
};

TEST_P(PorDireccion, ConexionesHastaElTope) {
    Cuenta k[5];
    EXPECT_EQ(admitir(ad, "192.0.2.1", 1, &k[0]), Admitida::si);
    EXPECT_EQ(admitir(ad, "192.0.2.1", 2, &k[1]), Admitida::si);
    EXPECT_EQ(admitir(ad, "192.0.2.1", 3, &k[2]), Admitida::por_direccion);
    EXPECT_EQ(k[2].quien, nullptr);  // nothing counted
    EXPECT_EQ(admitir(ad, "192.0.2.2", 4, &k[3]), Admitida::si);
    // A trusted balancer's connection is counted but never refused.
    EXPECT_EQ(admitir(ad, "192.0.2.1", 5, &k[4], true), Admitida::si);
    EXPECT_EQ(ad.clientes.at("192.0.2.1").conexiones, 3);
    despedir(ad, k[0]);
    Cuenta mas;
    EXPECT_EQ(admitir(ad, "192.0.2.1", 6, &mas), Admitida::por_direccion);
    despedir(ad, k[1]);
    EXPECT_EQ(admitir(ad, "192.0.2.1", 7, &mas), Admitida::si);
    EXPECT_EQ(mas.clave, "192.0.2.1");
    EXPECT_EQ(mas.id, 7u);
    for (Cuenta* c : {&k[3], &k[4], &mas}) despedir(ad, *c);
    EXPECT_TRUE(ad.clientes.empty());
    EXPECT_EQ(admitir(ad, "192.0.2.1", 8, &k[0]), Admitida::si);
    EXPECT_EQ(admitir(ad, "192.0.2.1", 9, &k[1]), Admitida::si);
}

TEST_P(PorDireccion, PeticionesAModulosPorSegundo) {
    const Reloj::time_point t0 = Reloj::time_point{} + 1000s;
    // A burst of as many as a second allows, then one each half second.
    EXPECT_TRUE(cabe_en_limite(ad, "192.0.2.1", t0));
    EXPECT_TRUE(cabe_en_limite(ad, "192.0.2.1", t0));
    EXPECT_FALSE(cabe_en_limite(ad, "192.0.2.1", t0));
    EXPECT_TRUE(cabe_en_limite(ad, "192.0.2.2", t0));  // each address its own
    EXPECT_FALSE(cabe_en_limite(ad, "192.0.2.1", t0 + 400ms));
    EXPECT_TRUE(cabe_en_limite(ad, "192.0.2.1", t0 + 500ms));
    EXPECT_FALSE(cabe_en_limite(ad, "192.0.2.1", t0 + 500ms));
    // A long pause fills the bucket, never past the burst.
    const Reloj::time_point luego = t0 + 60s;
    EXPECT_TRUE(cabe_en_limite(ad, "192.0.2.1", luego));
    EXPECT_TRUE(cabe_en_limite(ad, "192.0.2.1", luego));
    EXPECT_FALSE(cabe_en_limite(ad, "192.0.2.1", luego));

    ad.cupos.limite_modulos = 0;  // no limit
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(cabe_en_limite(ad, "192.0.2.1", luego));
}

INSTANTIATE_TEST_SUITE_P(AquiYCompartida, PorDireccion, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "compartida" : "aqui"; });

TEST(Cubetas, ElBarridoQuitaLasLlenasCadaDiezSegundos) {
    Admision ad;
    ad.cupos.limite_modulos = 1;
    const Reloj::time_point t0 = Reloj::time_point{} + 1000s;
    ASSERT_TRUE(cabe_en_limite(ad, "192.0.2.1", t0));
    barrer_cubetas(ad, t0 + 500ms);  // not full yet
    EXPECT_EQ(ad.cubetas.size(), 1u);
    barrer_cubetas(ad, t0 + 9500ms);  // full, but the last sweep was just now
    EXPECT_EQ(ad.cubetas.size(), 1u);
    ASSERT_TRUE(cabe_en_limite(ad, "192.0.2.2", t0 + 10s));
    barrer_cubetas(ad, t0 + 10500ms);
    ASSERT_EQ(ad.cubetas.size(), 1u);
    EXPECT_EQ(ad.cubetas.count("192.0.2.2"), 1u);  // still refilling
    // A bucket dropped is a full one.
    EXPECT_TRUE(cabe_en_limite(ad, "192.0.2.1", t0 + 10500ms));
    EXPECT_FALSE(cabe_en_limite(ad, "192.0.2.1", t0 + 10500ms));
}

sockaddr_storage direccion(const char* texto) {
    sockaddr_storage d{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&d);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&d);
    if (inet_pton(AF_INET, texto, &v4->sin_addr) == 1) v4->sin_family = AF_INET;
    else if (inet_pton(AF_INET6, texto, &v6->sin6_addr) == 1) v6->sin6_family = AF_INET6;
    else ADD_FAILURE() << texto;
    return d;
}

TEST(Clientes, TextoYClave) {
    struct Caso {
        const char* direccion;
        const char* texto;
        const char* clave;
    } casos[] = {
        {"192.0.2.7", "192.0.2.7", "192.0.2.7"},
        {"0.0.0.0", "0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255", "255.255.255.255"},
        {"10.0.100.9", "10.0.100.9", "10.0.100.9"},
        // An IPv6 client by its /64, which one holder is given whole.
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::1", "::/64"},
        // An IPv4 client of a dual-stack socket is keyed as an IPv4 one.
        {"::ffff:192.0.2.7", "::ffff:192.0.2.7", "192.0.2.7"},
        {"::ffff:10.0.100.9", "::ffff:10.0.100.9", "10.0.100.9"},
    };
    for (const Caso& c : casos) {
        sockaddr_storage d = direccion(c.direccion);
        std::string texto = texto_cliente(d);
        EXPECT_EQ(texto, c.texto) << c.direccion;
        EXPECT_EQ(clave_de_cliente(d, texto), c.clave) << c.direccion;
    }
    sockaddr_storage ninguna{};
    ninguna.ss_family = AF_UNIX;
    EXPECT_EQ(texto_cliente(ninguna), "-");
}

}  // namespace
}  // namespace zs
