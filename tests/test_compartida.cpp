// What the connection loops share: the one connection limit of the server
// and the table of client addresses, which must never lock a new address
// out for entries that hold no connection.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "compartida.h"

namespace zs {
namespace {

struct Cerrar {
    void operator()(Compartida* c) const { destruir_compartida(c); }
};
using Tabla = std::unique_ptr<Compartida, Cerrar>;

Tabla tabla() {
    Tabla t(crear_compartida(4096));
    EXPECT_NE(t, nullptr);
    return t;
}

std::string direccion(int i) {
    return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
}

TEST(Plazas, LosBuclesJuntosNuncaPasanDelLimite) {
    Tabla t = tabla();
    // Taken by whichever loops: the limit is the server's.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(tomar_plaza(t.get(), i % 3, 5)) << i;
    EXPECT_FALSE(tomar_plaza(t.get(), 3, 5));
    EXPECT_FALSE(hay_plaza(t.get(), 5));
    dejar_plaza(t.get(), 1);
    EXPECT_TRUE(hay_plaza(t.get(), 5));
    EXPECT_TRUE(tomar_plaza(t.get(), 3, 5));
    EXPECT_FALSE(tomar_plaza(t.get(), 0, 5));
    // A loop that ended gives back every place it held (two of loop 0).
    olvidar_red(t.get(), 0);
    EXPECT_TRUE(tomar_plaza(t.get(), 4, 5));
    EXPECT_TRUE(tomar_plaza(t.get(), 4, 5));
    EXPECT_FALSE(tomar_plaza(t.get(), 4, 5));
}

TEST(Direcciones, ElTopeDeUnaDireccionEsDelServidor) {
    Tabla t = tabla();
    EXPECT_EQ(sumar_conexion(t.get(), "10.0.0.1", 0, 2), Alta::hecha);
    EXPECT_EQ(sumar_conexion(t.get(), "10.0.0.1", 1, 2), Alta::hecha);
    EXPECT_EQ(sumar_conexion(t.get(), "10.0.0.1", 2, 2), Alta::por_tope);
    EXPECT_EQ(sumar_conexion(t.get(), "10.0.0.1", 2, -1), Alta::hecha);  // a trusted balancer's
    restar_conexion(t.get(), "10.0.0.1", 0);
    restar_conexion(t.get(), "10.0.0.1", 2);
    EXPECT_EQ(sumar_conexion(t.get(), "10.0.0.1", 3, 2), Alta::hecha);
}

// Thousands of addresses that made a module request each and left: the
// table fills with their buckets, yet a new address is admitted, and the
// buckets of recent addresses are kept while the oldest go.
TEST(Direcciones, LasQueNoTienenConexionDejanSitio) {
    Tabla t = tabla();
    const double tasa = 1;
    for (int i = 0; i < 20000; ++i) {
        ASSERT_TRUE(tomar_ficha(t.get(), direccion(i), tasa, (i + 1) * 1000)) << i;
        ASSERT_EQ(sumar_conexion(t.get(), "192.0.2.1", 0, -1), Alta::hecha) << i;
        restar_conexion(t.get(), "192.0.2.1", 0);
    }
    EXPECT_EQ(sumar_conexion(t.get(), "192.0.2.2", 0, 64), Alta::hecha);
    // The last address's bucket is remembered: empty, within the second.
    EXPECT_FALSE(tomar_ficha(t.get(), direccion(19999), tasa, 20000 * 1000 + 1));
    // The first one's was given up for the newer ones: full again.
    EXPECT_TRUE(tomar_ficha(t.get(), direccion(0), tasa, 20000 * 1000 + 2));
}

TEST(Direcciones, UnaTablaLlenaDeConexionesRechazaAparte) {
    Tabla t = tabla();
    int admitidas = 0;
    Alta alta = Alta::hecha;
    for (int i = 0; i < 5000 && alta == Alta::hecha; ++i)
        if ((alta = sumar_conexion(t.get(), direccion(i), 0, 64)) == Alta::hecha) ++admitidas;
    EXPECT_EQ(alta, Alta::sin_sitio);
    EXPECT_EQ(admitidas, 3072);  // three quarters of 4096
    // An address already there still counts its own.
    EXPECT_EQ(sumar_conexion(t.get(), direccion(7), 1, 64), Alta::hecha);
    // One connection closed makes room for one address.
    restar_conexion(t.get(), direccion(3), 0);
    EXPECT_EQ(sumar_conexion(t.get(), "192.0.2.9", 0, 64), Alta::hecha);
    EXPECT_EQ(sumar_conexion(t.get(), "192.0.2.10", 0, 64), Alta::sin_sitio);
}

}  // namespace
}  // namespace zs
