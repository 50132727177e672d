// Compression on the fly: what each coder makes decodes to the input, and
// the cache of compressed files keeps the latest version of each file
// within its bound, the least recently used out first.
#include <gtest/gtest.h>

#include <brotli/decode.h>
#include <string>
#include <zlib.h>
#include <zstd.h>

#include "compresor.h"

namespace zs {
namespace {

std::string descomprimir(Codificacion c, const std::string& z, size_t largo) {
    std::string s(largo + 1, '\0');
    switch (c) {
        case Codificacion::br: {
            size_t n = s.size();
            if (BrotliDecoderDecompress(z.size(), reinterpret_cast<const uint8_t*>(z.data()), &n,
                                        reinterpret_cast<uint8_t*>(s.data())) != BROTLI_DECODER_RESULT_SUCCESS)
                return "<br roto>";
            s.resize(n);
            return s;
        }
        case Codificacion::zst: {
            size_t n = ZSTD_decompress(s.data(), s.size(), z.data(), z.size());
            if (ZSTD_isError(n)) return "<zstd roto>";
            s.resize(n);
            return s;
        }
        case Codificacion::gz: {
            z_stream d{};
            // 16 + 15: the gzip wrapper only, not a bare zlib stream.
            if (inflateInit2(&d, 16 + 15) != Z_OK) return "<zlib>";
            d.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
            d.avail_in = static_cast<uInt>(z.size());
            d.next_out = reinterpret_cast<Bytef*>(s.data());
            d.avail_out = static_cast<uInt>(s.size());
            int r = inflate(&d, Z_FINISH);
            s.resize(d.total_out);
            inflateEnd(&d);
            return r == Z_STREAM_END ? s : "<gzip roto>";
        }
    }
    return "";
}

TEST(Compresor, CadaCodificacionSeLeeDeVuelta) {
    std::string texto;
    for (int i = 0; i < 4000; ++i) texto += "<p class=\"x" + std::to_string(i % 37) + "\">linea " + std::to_string(i) + "</p>\n";
    std::string vacio;
    std::string binario;
    for (int i = 0; i < 5000; ++i) binario += static_cast<char>((i * 2654435761u) >> 13);
    for (Codificacion c : {Codificacion::br, Codificacion::zst, Codificacion::gz}) {
        for (const std::string* entrada : {&texto, &binario, &vacio}) {
            SCOPED_TRACE(std::string(nombre_de(c)) + " de " + std::to_string(entrada->size()) + " bytes");
            std::string z;
            ASSERT_TRUE(comprimir(c, *entrada, &z));
            EXPECT_EQ(descomprimir(c, z, entrada->size()), *entrada);
            if (entrada == &texto) {
                EXPECT_LT(z.size(), texto.size() / 4);
            }
        }
    }
}

Version version(ino_t inodo, off_t largo = 100, int64_t ns = 1, dev_t dispositivo = 1) {
    Version v;
    v.dispositivo = dispositivo;
    v.inodo = inodo;
    v.largo = largo;
    v.mtime_ns = ns;
    return v;
}

std::string hallado(CacheComprimidos& cache, const Version& v, Codificacion c = Codificacion::gz) {
    const std::string* s = cache.buscar(v, c);
    return s == nullptr ? "-" : *s;
}

TEST(CacheComprimidos, UnaVersionPorArchivoYCodificacion) {
    CacheComprimidos cache(1000);
    cache.guardar(version(7), Codificacion::gz, "gz7");
    cache.guardar(version(7), Codificacion::br, "br7");
    cache.guardar(version(7, 100, 1, 2), Codificacion::gz, "otro disco");
    EXPECT_EQ(hallado(cache, version(7)), "gz7");
    EXPECT_EQ(hallado(cache, version(7), Codificacion::br), "br7");
    EXPECT_EQ(hallado(cache, version(7), Codificacion::zst), "-");
    EXPECT_EQ(hallado(cache, version(7, 100, 1, 2)), "otro disco");
    // Another size or another nanosecond of mtime is another version: the
    // old body is never handed out, and it leaves the cache.
    EXPECT_EQ(hallado(cache, version(7, 101)), "-");
    EXPECT_EQ(hallado(cache, version(7)), "-");
    EXPECT_EQ(hallado(cache, version(7, 100, 2), Codificacion::br), "-");
    EXPECT_EQ(cache.entradas(), 1u);
    cache.guardar(version(7, 100, 1, 2), Codificacion::gz, "nuevo");
    EXPECT_EQ(hallado(cache, version(7, 100, 1, 2)), "nuevo");
    EXPECT_EQ(cache.bytes(), 5u);
}

TEST(CacheComprimidos, ElMenosUsadoSaleAlPasarElLimite) {
    CacheComprimidos cache(30);
    cache.guardar(version(1), Codificacion::gz, std::string(10, 'a'));
    cache.guardar(version(2), Codificacion::gz, std::string(10, 'b'));
    cache.guardar(version(3), Codificacion::gz, std::string(10, 'c'));
    EXPECT_EQ(cache.bytes(), 30u);
    // 1 used last: 2 is the least recently used and goes for 4.
    EXPECT_NE(hallado(cache, version(1)), "-");
    cache.guardar(version(4), Codificacion::gz, std::string(10, 'd'));
    EXPECT_EQ(hallado(cache, version(2)), "-");
    EXPECT_NE(hallado(cache, version(1)), "-");
    EXPECT_NE(hallado(cache, version(3)), "-");
    EXPECT_NE(hallado(cache, version(4)), "-");
    EXPECT_EQ(cache.bytes(), 30u);
    // A body over the bound itself is not kept and pushes nothing out.
    cache.guardar(version(5), Codificacion::gz, std::string(31, 'e'));
    EXPECT_EQ(hallado(cache, version(5)), "-");
    EXPECT_EQ(cache.entradas(), 3u);
    // A lower bound drops the oldest at once; 0 keeps nothing.
    cache.limitar(15);
    EXPECT_EQ(cache.entradas(), 1u);
    EXPECT_EQ(hallado(cache, version(4)), std::string(10, 'd'));
    cache.limitar(0);
    cache.guardar(version(6), Codificacion::gz, "x");
    EXPECT_EQ(cache.entradas(), 0u);
    EXPECT_EQ(cache.bytes(), 0u);
}

}  // namespace
}  // namespace zs
