// Form field extraction: lookup, decoding, limits and the typed variants.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util.h"

namespace {

// The input in an exact-size heap block, so a read past its zero byte is
// caught by AddressSanitizer.
struct Entrada {
    // The extra byte takes in the zero that c_str() supplies, so that zero is the last readable
    // byte. An empty string still gets a one-byte block.
    explicit Entrada(const std::string& s) : p(static_cast<char*>(std::malloc(s.size() + 1))) {
        std::memcpy(p, s.c_str(), s.size() + 1);
    }
    ~Entrada() { std::free(p); }
    char* p;
};

// Fill byte for the destination. No expected value in the table contains it, so a byte that still
// holds it was left alone.
constexpr char kRelleno = 'Z';

// One call and its result. largo counts the terminating zero: with largo 8, "abcdefghij" is stored
// as the seven bytes "abcdefg".
struct Caso {
    const char* nombre;
    std::string buffer;
    const char* tag;
    int largo;
    int rc;
    std::string valor;  // bytes stored before the terminating zero
};

// The name matches at its first occurrence anywhere, one character after it is skipped, and the
// value runs to the next '&' or the end. In "x=login1&login=ana" the match is inside x's value,
// the '1' is skipped and '&' follows at once, so the value is empty. An empty tag matches at
// offset 0: 'a' is skipped and "b=1" remains. When nothing follows the name or its separator the
// result is 0, as in "x=1&login=".
TEST(CgiExtraer, TablaDeCasos) {
    const std::vector<Caso> casos = {
        {"campo simple", "a=1&b=2", "b", 64, 1, "2"},
        {"nombre sin distinguir mayusculas", "a=1&b=2", "B", 64, 1, "2"},
        {"primer campo", "a=1&b=2", "a", 64, 1, "1"},
        {"gana la primera aparicion aunque este dentro de otro nombre", "sid=5&id=7", "id", 64, 1, "5"},
        {"aparicion dentro de un valor", "x=login1&login=ana", "login", 64, 1, ""},
        {"el caracter tras el nombre se salta sea cual sea", "loginX5", "login", 64, 1, "5"},
        {"el separador puede ser &", "login&clave=z", "login", 64, 1, "clave=z"},
        {"valor vacio antes de &", "login=&x=1", "login", 64, 1, ""},
        {"valor vacio al final", "x=1&login=", "login", 64, 0, ""},
        {"nombre al final del texto", "x=1&login", "login", 64, 0, ""},
        {"campo ausente", "a=1&b=2", "c", 64, 0, ""},
        {"texto vacio", "", "a", 64, 0, ""},
        {"tag vacio empieza en el principio", "ab=1&c", "", 64, 1, "b=1"},
        {"corte a largo - 1", "v=abcdefghij", "v", 8, 1, "abcdefg"},
        {"largo 1 da texto vacio", "v=abc", "v", 1, 1, ""},
        {"controles crudos desaparecen y no cuentan", "v=ab\r\ncd\tef", "v", 5, 1, "abcd"},
        {"mas es blanco", "v=a+b", "v", 64, 1, "a b"},
        {"%2B es mas", "v=%2B", "v", 64, 1, "+"},
        {"hexadecimal en ambos casos", "v=%41%4a%4A", "v", 64, 1, "AJJ"},
        {"& codificado no corta", "v=%26x&y=1", "v", 64, 1, "&x"},
        {"controles codificados se guardan", "v=%0D%0A%09", "v", 64, 1, "\r\n\t"},
        {"% sin dos digitos queda", "v=%G1", "v", 64, 1, "%G1"},
        {"% al final queda", "v=100%", "v", 64, 1, "100%"},
        {"% y un digito al final queda", "v=%4", "v", 64, 1, "%4"},
        {"%% seguido de codigo", "v=%%41", "v", 64, 1, "%A"},
        {"%00 guarda un cero y sigue", "v=a%00b", "v", 64, 1, std::string("a\0b", 3)},
        {"%E9 es un solo byte", "v=%E9", "v", 64, 1, "\xE9"},
        {"la decodificacion cuenta bytes de salida", "v=%41%42%43", "v", 3, 1, "AB"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        Entrada entrada(c.buffer);
        // The 16 spare bytes lie past the limit given to the call, so an overrun shows up as a
        // changed fill byte.
        std::vector<char> destino(c.largo + 16, kRelleno);
        int rc = cgi_extraer(destino.data(), c.largo, c.tag, entrada.p);
        ASSERT_EQ(rc, c.rc);
        // Stays 0 when the call returns 0, which makes the loop below check the whole buffer.
        size_t escritos = 0;
        if (rc == 1) {
            // Compared by length, not as C text: the "%00" row stores 'a', 0, 'b', and a C
            // comparison would stop after the 'a'.
            EXPECT_EQ(std::string(destino.data(), c.valor.size()), c.valor);
            EXPECT_EQ(destino[c.valor.size()], '\0');
            escritos = c.valor.size() + 1;
        }
        // Nothing written on 0, nothing beyond the zero byte on 1.
        for (size_t i = escritos; i < destino.size(); ++i) ASSERT_EQ(destino[i], kRelleno) << "byte " << i;
    }
}

// The return value tells only whether the field was found: "abc" still gives 1, with 0 as the
// number. On 0 the target keeps its earlier value.
TEST(CgiExtraer, VariantesTipadas) {
    int i = -1;
    EXPECT_EQ(cgi_iextraer(&i, "n", "n=42&m=1"), 1);
    EXPECT_EQ(i, 42);
    EXPECT_EQ(cgi_iextraer(&i, "n", "n=abc"), 1);
    EXPECT_EQ(i, 0);
    EXPECT_EQ(cgi_iextraer(&i, "n", "n=12abc"), 1);
    EXPECT_EQ(i, 12);
    EXPECT_EQ(cgi_iextraer(&i, "n", "n=+7"), 1);  // "+" decodes to a blank
    EXPECT_EQ(i, 7);
    // "%33" decodes to '3' before the conversion, which then reads "-3".
    EXPECT_EQ(cgi_iextraer(&i, "n", "n=-%33"), 1);
    EXPECT_EQ(i, -3);
    i = 99;
    EXPECT_EQ(cgi_iextraer(&i, "n", "m=1"), 0);
    EXPECT_EQ(i, 99);

    long l = 5;
    EXPECT_EQ(cgi_lextraer(&l, "n", "n=9000000000"), 1);
    EXPECT_EQ(l, 9000000000L);
    // Only the first 31 decoded characters reach the conversion.
    EXPECT_EQ(cgi_lextraer(&l, "n", ("n=" + std::string(31, '0') + "7").c_str()), 1);
    // The 31 zeros use up the limit, so the 7 in position 32 is dropped.
    EXPECT_EQ(l, 0);
    // With 30 zeros the 7 is character 31, the last one kept.
    EXPECT_EQ(cgi_lextraer(&l, "n", ("n=" + std::string(30, '0') + "7").c_str()), 1);
    EXPECT_EQ(l, 7);

    double d = 0;
    EXPECT_EQ(cgi_dextraer(&d, "v", "v=2.5"), 1);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(cgi_dextraer(&d, "v", "v=-1e3x"), 1);
    EXPECT_EQ(d, -1000.0);
    float f = 0;
    EXPECT_EQ(cgi_fextraer(&f, "v", "v=2.5"), 1);
    EXPECT_EQ(f, 2.5f);

    char c = 'q';
    EXPECT_EQ(cgi_cextraer(&c, "c", "c=xyz"), 1);
    EXPECT_EQ(c, 'x');
    // A field that is present but empty stores a zero byte; only an absent field leaves the 'q'.
    EXPECT_EQ(cgi_cextraer(&c, "c", "c=&d=1"), 1);
    EXPECT_EQ(c, '\0');
    c = 'q';
    EXPECT_EQ(cgi_cextraer(&c, "c", "d=1"), 0);
    EXPECT_EQ(c, 'q');
}

// Out of range: a defined answer (saturation, infinity), never undefined
// behaviour that the sanitizer build would stop on.
TEST(CgiExtraer, NumerosFueraDeRango) {
    int i = 0;
    EXPECT_EQ(cgi_iextraer(&i, "n", "n=99999999999999"), 1);
    EXPECT_EQ(i, 2147483647);
    EXPECT_EQ(cgi_iextraer(&i, "n", "n=-99999999999999"), 1);
    // Written as a subtraction because 2147483648 alone does not fit an int.
    EXPECT_EQ(i, -2147483647 - 1);
    long l = 0;
    EXPECT_EQ(cgi_lextraer(&l, "n", "n=99999999999999999999999"), 1);
    EXPECT_EQ(l, 9223372036854775807L);
    float f = 0;
    // 1e300 fits a double but lies past float's limit of about 3.4e38.
    EXPECT_EQ(cgi_fextraer(&f, "v", "v=1e300"), 1);
    EXPECT_TRUE(std::isinf(f) && f > 0);
    EXPECT_EQ(cgi_fextraer(&f, "v", "v=-1e300"), 1);
    EXPECT_TRUE(std::isinf(f) && f < 0);
}

TEST(CgiHexa, DigitosYPares) {
    const std::string digitos = "0123456789abcdefABCDEF";
    for (int b = 0; b < 256; ++b) {
        char c = static_cast<char>(b);
        bool esperado = b != 0 && digitos.find(c) != std::string::npos;
        EXPECT_EQ(cgi_esHexa(c), esperado ? 1 : 0) << "byte " << b;
    }
    // Through unsigned char, since 0xFF held in a signed char would compare as -1.
    EXPECT_EQ(static_cast<unsigned char>(cgi_charHexa("%41")), 0x41);
    EXPECT_EQ(static_cast<unsigned char>(cgi_charHexa("%fF")), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(cgi_charHexa("%00")), 0);
    EXPECT_EQ(static_cast<unsigned char>(cgi_charHexa("x7e")), 0x7E);  // the first byte is not looked at
}

}  // namespace
