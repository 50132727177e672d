// Accept-Encoding as the server reads it for precompressed siblings: the
// codings taken, in the order tried.
#include <gtest/gtest.h>

#include <string>

#include "codificacion.h"

namespace zs {
namespace {

std::string orden(std::string_view valor) {
    Aceptadas a = leer_aceptadas(valor);
    std::string s;
    for (int i = 0; i < a.n; ++i) s += (i > 0 ? " " : "") + std::string(nombre_de(a.orden[i]));
    return s;
}

TEST(Codificacion, CodificacionesYOrden) {
    const struct {
        const char* valor;
        const char* esperado;
    } casos[] = {
        {"", ""},
        {"gzip, deflate, br, zstd", "br zstd gzip"},
        {"gzip", "gzip"},
        {"x-gzip", "gzip"},
        {"GZIP, Br", "br gzip"},
        {"deflate, compress", ""},
        // q-values: higher first, preference among equals.
        {"br;q=0.5, gzip", "gzip br"},
        {"gzip;q=0.8, zstd;q=0.8, br;q=0.2", "zstd gzip br"},
        {"br;q=1.000, gzip;q=0.999", "br gzip"},
        {"br ; q = 0.5 , gzip ;Q=0.6", "gzip br"},
        {"br;level=3;q=0.5, gzip;q=0.4", "br gzip"},
        {"br;q=0, gzip", "gzip"},
        {"br;q=0.000", ""},
        // Named twice: the higher q.
        {"br;q=0, br;q=0.5", "br"},
        // A q that is no qvalue: the element is left out.
        {"br;q=2, gzip", "gzip"},
        {"br;q=1.5", ""},
        {"br;q=0.1234", ""},
        {"br;q=-1", ""},
        {"br;q=, gzip;q=abc", ""},
        {"br;q=.5", ""},
        {"br;q=0.", ""},
        {"br;q=1., gzip;q=0.5", "br gzip"},
        // "*" stands for every coding not named, identity too.
        {"*", "br zstd gzip"},
        {"*;q=0.5, gzip", "gzip br zstd"},
        {"*, br;q=0", "zstd gzip"},
        {"*;q=0", ""},
        // An identity named with a higher q wins over a coding.
        {"br;q=0.5, identity", ""},
        {"br;q=0.5, identity;q=0.5", "br"},
        {"gzip, identity;q=0", "gzip"},
        {"identity;q=0", ""},
        {"*;q=0.6, br;q=0.3", "zstd gzip"},
        // Noise.
        {",,, ,br,", "br"},
        {"brotli, gz, zst", ""},
        {"br\t,\tgzip", "br gzip"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.valor);
        EXPECT_EQ(orden(c.valor), c.esperado);
    }
}

}  // namespace
}  // namespace zs
