/*
 * Feeds request texts to util_peticion and checks the struct it returns and the trace it prints on
 * stdout. The parse helper captures that output around the call, so a test can compare the fields
 * and the trace of the same run. Settings supplies the list that the mapping from target to
 * physical path reads; a few tests build their own list or pass null. Expected header lists are
 * written newest first, because that is the order the parsed list is read back in. The last test
 * stands apart and checks util_termina_con, the suffix comparison.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ayuda_motor.h"
#include "sin_memoria.h"
#include "util.h"

namespace {

using motor::Pares;
using motor::pares;

using motor::Pet;

// Owns one settings list for the length of a test. Tests hand out the bare pointer l and must
// neither free it nor copy this struct, since the destructor releases the list once.
struct Settings {
    clave_valor* l = util_nuevo();
    Settings() {
        util_agregar(l, "server.pagina", "./index.html");
        util_agregar(l, "server.cgi.extension", ".cgi");
        util_agregar(l, "server.directorio.cgi", "./cgi-bin");
    }
    ~Settings() { util_borrar(l); }
};

// param may be null, which stands for a host without settings. The returned Pet owns the parsed
// request; the trace is dropped unless the caller passes a string for it.
Pet parse(const std::string& text, clave_valor* param, std::string* trace = nullptr) {
    testing::internal::CaptureStdout();
    Pet p(util_peticion(text.c_str(), param));
    // The trace goes through stdio, so its buffer is emptied into the capture before the capture
    // is read.
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    if (trace) *trace = out;
    return p;
}

TEST(Peticion, ExampleRequestAndItsTrace) {
    Settings s;
    std::string trace;
    // The headers show up twice in the trace: first in the order they arrive (Host, Accept), then
    // from the finished list, newest first (Accept, Host).
    Pet p = parse("GET /index.html HTTP/1.1\r\nHost: a\r\nAccept: b\r\n\r\n", s.l, &trace);
    EXPECT_STREQ(p->metodo, "GET");
    EXPECT_STREQ(p->recurso, "/index.html");
    EXPECT_STREQ(p->recurso_fisico, "./index.html");
    EXPECT_STREQ(p->protocolo, "HTTP");
    EXPECT_STREQ(p->version, "1.1");
    EXPECT_EQ(pares(p->cabecera), (Pares{{"Accept", "b"}, {"Host", "a"}}));
    // Without a Content-Length line there is no body: the length is 0 and the block is null.
    EXPECT_EQ(p->largo, 0);
    EXPECT_EQ(p->cuerpo, nullptr);
    EXPECT_EQ(trace,
              "util_peticion(): [Host]=[a]\n"
              "util_peticion(): [Accept]=[b]\n"
              "metodo: [GET] recurso: [/index.html] recurso fisico: [./index.html] protocolo: [HTTP] vesion: [1.1]\n"
              "largo: [0]\n"
              "cabeceras:\n"
              "clave [Accept]=[b]\n"
              "clave [Host]=[a]\n");
}

// Header names come here in mixed letter case, so the hiding has to match them without regard to
// case.
TEST(Peticion, TraceNeverShowsCredentials) {
    Settings s;
    std::string trace;
    Pet p = parse(
        "GET / HTTP/1.1\r\nAuthorization: Basic c2VjcmV0\r\nCOOKIE: id=tok123\r\n"
        "proxy-authorization: Bearer xyz789\r\nSet-Cookie: a=zz456\r\n\r\n",
        s.l, &trace);
    // The credential part is searched for alone, so a trace that drops the scheme word but prints
    // the rest would still fail.
    for (const char* secret : {"c2VjcmV0", "tok123", "xyz789", "zz456"}) {
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
    }
    // The header's name must still be traced; otherwise an empty trace would pass the loop above.
    // The parsed list keeps the full value, as only the printed copy is masked.
    EXPECT_NE(trace.find("util_peticion(): [COOKIE]=["), std::string::npos);
    EXPECT_STREQ(util_buscar(p->cabecera, "COOKIE"), "id=tok123");
}

struct MapCase {
    const char* name;
    const char* recurso;
    const char* fisico;
};

// Escape sequences sent by a client must not reach the terminal that shows
// the trace, nor forge a line of it; TAB and other text stay as sent.
TEST(Peticion, TraceEscapesControlBytes) {
    Settings s;
    std::string trace;
    // The raw bytes are placed in the target, in a header value and in a header name, since the
    // three are printed by different trace lines.
    Pet p = parse("GET /a\x1b[2Jb.html?q=\x7f HTTP/1.1\r\nX-Dato: uno\x1b]0;t\x07\tdos \xc3\xa9\r\n"
                  "Ra\x01ro: v\r\n\r\n",
                  s.l, &trace);
    // Escaping belongs to the trace alone: the parsed field holds the bytes as they were sent.
    EXPECT_STREQ(p->recurso, "/a\x1b[2Jb.html?q=\x7f");
    EXPECT_EQ(trace,
              "util_peticion(): [X-Dato]=[uno\\x1b]0;t\\x07\tdos \xc3\xa9]\n"
              "util_peticion(): [Ra\\x01ro]=[v]\n"
              "metodo: [GET] recurso: [/a\\x1b[2Jb.html?q=\\x7f] recurso fisico: [./a\\x1b[2Jb.html] protocolo: "
              "[HTTP] vesion: [1.1]\n"
              "largo: [0]\n"
              "cabeceras:\n"
              "clave [Ra\\x01ro]=[v]\n"
              "clave [X-Dato]=[uno\\x1b]0;t\\x07\tdos \xc3\xa9]\n");
}

// Long values are checked a word at a time: a control byte is found at every
// place in a word, next to TAB and to bytes of 0x80 and above.
// Values of every length, clean and with a control byte at every place:
// the word-at-a-time scan has its own cases for short values and for the
// last, overlapping word.
TEST(Peticion, TraceEscapesAtEveryPlaceOfValuesOfEveryLength) {
    Settings s;
    // A plain byte-by-byte model of the escaping rule, to compare the faster scan with. 0x1b
    // becomes the four characters \x1b, while TAB, 0xc3 and 0xa9 pass. The loop variable is
    // unsigned because a signed 0xc3 would be negative and look like a control byte.
    auto esperado = [](const std::string& v) {
        std::string out;
        for (unsigned char c : v) {
            if ((c >= 0x20 && c != 0x7f) || c == '\t') {
                out += static_cast<char>(c);
            } else {
                // Four characters of escape and the terminating zero.
                char e[5];
                snprintf(e, sizeof e, "\\x%02x", c);
                out += e;
            }
        }
        return out;
    };
    // 39 bytes holding a two-byte letter and a TAB, so both slide through different places of a
    // word as the length grows.
    const std::string base = "abcdefgh\xc3\xa9ijklmnop\tqrstuvwxyz0123456789";
    // Returns the first trace line only, because the same value is printed again in the header
    // list. If no newline were printed, npos + 1 would wrap to 0 and the empty result would fail
    // the comparison.
    auto trazada = [&](const std::string& valor) {
        std::string trace;
        parse("GET / HTTP/1.1\r\nX-Largo: " + valor + "\r\n\r\n", s.l, &trace);
        return trace.substr(0, trace.find('\n') + 1);
    };
    for (size_t largo = 1; largo <= base.size(); ++largo) {
        // The leading v makes the value exactly largo bytes long: length 1 is "v", length 4 is
        // "vabc".
        std::string limpio = "v" + base.substr(0, largo - 1);
        EXPECT_EQ(trazada(limpio), "util_peticion(): [X-Largo]=[" + limpio + "]\n") << "length " << largo;
        for (unsigned char control : {'\x01', '\x1b', '\x1f', '\x7f'}) {
            for (size_t pos = 0; pos < largo; ++pos) {
                // Replaces one byte and keeps the length. At the last place pos + 1 equals the
                // size, for which substr gives an empty string.
                std::string valor = limpio.substr(0, pos) + static_cast<char>(control) + limpio.substr(pos + 1);
                EXPECT_EQ(trazada(valor), "util_peticion(): [X-Largo]=[" + esperado(valor) + "]\n")
                    << "byte " << int(control) << " at " << pos << " of " << largo;
            }
        }
    }
}

// The target is cut at the first '?' or ':', then decoded, then tested for the CGI suffix. So
// "/prog%2Ecgi?x=%2F" is cut to "/prog%2Ecgi", decoded to "/prog.cgi" and put under "./cgi-bin".
// Decoding before the cut would make the %3F of "/x%3Fy?z" end the name early.
TEST(Peticion, ResourceMapping) {
    const MapCase cases[] = {
        {"root is the default page", "/", "./index.html"},
        {"root with query is not root", "/?a=1", "./"},
        {"cgi with query", "/prog.cgi?x=1", "./cgi-bin/prog.cgi"},
        {"cgi suffix is case sensitive", "/prog.CGI", "./prog.CGI"},
        {"suffix tested after the cut", "/x.html?y.cgi", "./x.html"},
        {"colon cuts", "/a:b", "./a"},
        {"no leading slash", "http://host/x", "http"},
        {"plain relative", "abc?d", "abc"},
        {"encoded blank", "/a%20b.txt", "./a b.txt"},
        {"encoded UTF-8 letter", "/a%C3%B1o.html", "./a\xc3\xb1o.html"},
        {"encoded suffix is a cgi", "/prog%2Ecgi?x=%2F", "./cgi-bin/prog.cgi"},
        {"encoded question mark is part of the name", "/x%3Fy?z", "./x?y"},
        {"bad escapes stay", "/a%zz%4", "./a%zz%4"},
        {"encoded dots stay dots", "/%2e%2e/x", "./../x"},
        {"encoded slash maps to nothing", "/a%2Fb", ""},
        {"encoded zero byte maps to nothing", "/a%00b", ""},
    };
    Settings s;
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.name);
        Pet p = parse(std::string("GET ") + c.recurso + " HTTP/1.1\r\nHost: a\r\n\r\n", s.l);
        // The target itself stays undecoded and uncut; the mapping writes its result to
        // recurso_fisico only.
        EXPECT_STREQ(p->recurso, c.recurso);
        EXPECT_STREQ(p->recurso_fisico, c.fisico);
    }
}

// Mapping long names must not throw out of the C interface when the C++
// allocator fails.
TEST(Peticion, MappingWithoutMemoryThrowsNothing) {
    Settings s;
    // Two hundred letters do not fit the buffer inside a std::string, so a mapping that used one
    // would have to allocate.
    const std::string nombre(200, 'a');
    const struct {
        std::string recurso;
        std::string fisico;
    } cases[] = {{"/" + nombre + ".cgi?x=1", "./cgi-bin/" + nombre + ".cgi"}, {"/" + nombre, "./" + nombre}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recurso);
        // Built before SinMemoria exists, so that the test's own allocation is not made under it.
        std::string text = "GET " + c.recurso + " HTTP/1.1\r\nHost: a\r\n\r\n";
        testing::internal::CaptureStdout();
        Pet p;
        // An exception is swallowed here so that the capture below still ends; p then stays null
        // and the assertion after it reports the case.
        try {
            SinMemoria sin;
            p.reset(util_peticion(text.c_str(), s.l));
        } catch (...) {
        }
        testing::internal::GetCapturedStdout();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->recurso_fisico, c.fisico);
    }
}

// Every name ends with an empty suffix, so an empty extension sends even "/a.html" to the CGI
// directory, while an absent one sends nothing there.
TEST(Peticion, CgiExtensionEmptyOrAbsentAndMissingSettings) {
    clave_valor* l = util_nuevo();
    util_agregar(l, "server.directorio.cgi", "./cgi");
    util_agregar(l, "server.cgi.extension", "");
    // The temporary Pet lives until the comparison is over, so its field may be read in the same
    // expression.
    EXPECT_STREQ(parse("GET /a.html HTTP/1.1\r\n\r\n", l)->recurso_fisico, "./cgi/a.html");
    util_borrar(l);
    // No settings at all: nothing maps into the CGI directory and "/" is empty.
    EXPECT_STREQ(parse("GET /a.cgi HTTP/1.1\r\n\r\n", nullptr)->recurso_fisico, "./a.cgi");
    EXPECT_STREQ(parse("GET / HTTP/1.1\r\n\r\n", nullptr)->recurso_fisico, "");
    clave_valor* solo_ext = util_nuevo();
    util_agregar(solo_ext, "server.cgi.extension", ".cgi");
    // The extension matches but no directory is set, so nothing is put before the path and its
    // leading slash stays.
    EXPECT_STREQ(parse("GET /a.cgi HTTP/1.1\r\n\r\n", solo_ext)->recurso_fisico, "/a.cgi");
    util_borrar(solo_ext);
}

// Each parse reads the settings as the list holds them then: a pair added
// later wins over an older one of its key, and so does a value written into
// a node directly; keys that only look like the ones read are not them.
TEST(Peticion, SettingsAreReadAsTheListHoldsThemAtEachCall) {
    Settings s;
    // Near misses of the keys in use: one letter longer, one letter shorter, and the last letter
    // in another case.
    util_agregar(s.l, "server.paginas", "./no.html");
    util_agregar(s.l, "server.pagin", "./no.html");
    util_agregar(s.l, "server.indicE", "no.html");
    EXPECT_STREQ(parse("GET / HTTP/1.1\r\n\r\n", s.l)->recurso_fisico, "./index.html");
    // Without server.indice a path that ends in '/' maps to the folder itself.
    EXPECT_STREQ(parse("GET /d/ HTTP/1.1\r\n\r\n", s.l)->recurso_fisico, "./d/");
    util_agregar(s.l, "server.pagina", "./otra.html");
    util_agregar(s.l, "server.indice", "i.cgi");
    EXPECT_STREQ(parse("GET / HTTP/1.1\r\n\r\n", s.l)->recurso_fisico, "./otra.html");
    // The index name is joined before the suffix test: "/d/" becomes "/d/i.cgi", which ends in
    // .cgi and so goes to the CGI directory.
    EXPECT_STREQ(parse("GET /d/ HTTP/1.1\r\n\r\n", s.l)->recurso_fisico, "./cgi-bin/d/i.cgi");
    // Writes the value behind the list functions' back, so a parser that remembered settings and
    // refreshed them only on util_agregar would fail. The old string is freed and the new one
    // comes from strdup, as the node owns its value.
    for (clave_valor* n = s.l; n != nullptr; n = n->siguiente) {
        if (std::strcmp(n->clave, "server.directorio.cgi") != 0) continue;
        free(n->valor);
        n->valor = strdup("./programas");
    }
    EXPECT_STREQ(parse("GET /d/ HTTP/1.1\r\n\r\n", s.l)->recurso_fisico, "./programas/d/i.cgi");
    // Takes away the newest pair of the key only, so the older "./index.html" is found again.
    util_borrar_clave(s.l, "server.pagina");
    EXPECT_STREQ(parse("GET / HTTP/1.1\r\n\r\n", s.l)->recurso_fisico, "./index.html");
}

struct ParseCase {
    const char* name;
    std::string text;
    const char* metodo;
    const char* recurso;
    const char* protocolo;
    const char* version;
    Pares cabecera;
};

// Shows what odd input yields, not what is valid HTTP. The method field holds 31 letters: of 40,
// the other 9 are read as the target, the protocol is empty up to the '/', and the rest of the
// line is the version. With a bare LF, one more byte is dropped after a value, so "Bb" becomes
// "b". A request without headers still gives one pair of empty strings.
TEST(Peticion, LenientParsing) {
    const ParseCase cases[] = {
        {"lower-case method", "get /x HTTP/1.1\r\nA: 1\r\n\r\n", "GET", "/x", "HTTP", "1.1", {{"A", "1"}}},
        {"no header lines", "GET /x HTTP/1.1\r\n\r\n", "GET", "/x", "HTTP", "1.1", {{"", ""}}},
        {"text after blank line without headers", "GET /x HTTP/1.1\r\n\r\nk=v", "GET", "/x", "HTTP", "1.1",
         {{"k=v", ""}}},
        {"duplicate headers kept, later first", "GET /x HTTP/1.1\r\nA: 1\r\nA: 2\r\n\r\n", "GET", "/x", "HTTP",
         "1.1", {{"A", "2"}, {"A", "1"}}},
        {"line without colon runs on", "GET /x HTTP/1.1\r\nNoColon\r\nB: 2\r\n\r\n", "GET", "/x", "HTTP", "1.1",
         {{"NoColon\r\nB", "2"}}},
        {"blank before colon stays in key", "GET /x HTTP/1.1\r\nHost : a\r\n\r\n", "GET", "/x", "HTTP", "1.1",
         {{"Host ", "a"}}},
        {"trailing blanks stay in value", "GET /x HTTP/1.1\r\nA: 1  \r\n\r\n", "GET", "/x", "HTTP", "1.1",
         {{"A", "1  "}}},
        {"bare LF eats next line's first char", "GET /x HTTP/1.1\nAa: 1\nBb: 2\n\n", "GET", "/x", "HTTP", "1.1",
         {{"b", "2"}, {"Aa", "1"}}},
        {"40-letter method", std::string(40, 'm') + " /x HTTP/1.1\r\nA: 1\r\n\r\n", "MMMMMMMMMMMMMMMMMMMMMMMMMMMMMMM",
         "mmmmmmmmm", "", "x HTTP/1.1", {{"A", "1"}}},
        {"request line without protocol", "GET /x\r\nHost: a\r\nB: c\r\n\r\n", "GET", "/x\r\nHost:", "a\r\nB: c\r\n\r\n",
         "", {{"", ""}}},
    };
    Settings s;
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        Pet p = parse(c.text, s.l);
        EXPECT_STREQ(p->metodo, c.metodo);
        EXPECT_STREQ(p->recurso, c.recurso);
        EXPECT_STREQ(p->protocolo, c.protocolo);
        EXPECT_STREQ(p->version, c.version);
        EXPECT_EQ(pares(p->cabecera), c.cabecera);
        EXPECT_EQ(p->largo, 0);
        EXPECT_EQ(p->cuerpo, nullptr);
    }
}

// The target has 1101 bytes and both path fields keep 1023, which leaves the front of the text.
// The long header value has to be parsed as well, but its length is not asserted.
TEST(Peticion, OverlongFieldsAreCut) {
    Settings s;
    std::string target = "/" + std::string(1100, 'a');
    std::string value(1100, 'v');
    Pet p = parse("GET " + target + " HTTP/1.1\r\nX: " + value + "\r\n\r\n", s.l);
    EXPECT_EQ(strlen(p->recurso), 1023u);
    EXPECT_EQ(strlen(p->recurso_fisico), 1023u);
    EXPECT_EQ(std::string(p->recurso), target.substr(0, 1023));
}

// The strings are built with an explicit length where they hold zeros, as a plain literal would
// end at the first one.
struct BodyCase {
    const char* name;
    std::string text;
    long largo;
    std::string cuerpo;  // expected block contents, largo + 1 bytes
};

// The number is read like strtol does: blanks skipped, digits taken, the rest ignored, so "  2xyz"
// is 2. No digits, a negative value or one that does not fit gives no body. 9000000000000000000
// does fit a 64-bit long, but the block cannot be allocated, and the result is the same.
TEST(Peticion, BodyByDeclaredLength) {
    const BodyCase cases[] = {
        {"exact", "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 3, std::string("abc\0", 4)},
        {"short body is zero-filled", "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd", 10,
         std::string("abcd\0\0\0\0\0\0\0", 11)},
        {"long body is cut", "POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nabcd", 2, std::string("ab\0", 3)},
        {"any letter case, later line wins",
         "POST /x HTTP/1.1\r\ncontent-length: 1\r\nCONTENT-LENGTH: 2\r\n\r\nabcd", 2, std::string("ab\0", 3)},
        {"leading blanks and junk after digits", "POST /x HTTP/1.1\r\nContent-Length:   2xyz\r\n\r\nabcd", 2,
         std::string("ab\0", 3)},
        {"not a number", "POST /x HTTP/1.1\r\nContent-Length: abc\r\n\r\nabcd", 0, ""},
        {"negative", "POST /x HTTP/1.1\r\nContent-Length: -5\r\n\r\nabcd", 0, ""},
        {"out of range", "POST /x HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\nab", 0, ""},
        {"too large to allocate", "POST /x HTTP/1.1\r\nContent-Length: 9000000000000000000\r\n\r\nab", 0, ""},
    };
    Settings s;
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Pet p = parse(c.text, s.l);
        EXPECT_EQ(p->largo, c.largo);
        if (c.largo == 0) {
            EXPECT_EQ(p->cuerpo, nullptr);
        } else {
            ASSERT_NE(p->cuerpo, nullptr);
            // One byte past the body is compared too: it must be zero, so the block can be read as
            // a C string.
            EXPECT_EQ(std::string(static_cast<char*>(p->cuerpo), c.largo + 1), c.cuerpo);
        }
    }
}

TEST(Peticion, ZeroByteEndsTheTextButNotWithLength) {
    Settings s;
    // The head takes 39 bytes and the body 5; the 45th byte is the literal's own terminating zero.
    // Change the count together with the text.
    const std::string text("POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nab\0cd", 45);
    Pet plain = parse(text, s.l);  // c_str: the body stops at the zero byte
    EXPECT_EQ(plain->largo, 5);
    EXPECT_EQ(std::string(static_cast<char*>(plain->cuerpo), 6), std::string("ab\0\0\0\0", 6));

    testing::internal::CaptureStdout();
    // This entry takes the length from the caller, so the zero inside the body does not end it and
    // "cd" is kept.
    Pet binary(util_peticion_largo(text.data(), static_cast<long>(text.size()), s.l));
    fflush(stdout);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(binary->metodo, "POST");
    EXPECT_EQ(pares(binary->cabecera), (Pares{{"Content-Length", "5"}}));
    ASSERT_EQ(binary->largo, 5);
    EXPECT_EQ(std::string(static_cast<char*>(binary->cuerpo), 6), std::string("ab\0cd\0", 6));
}

TEST(Peticion, ReleaseTwiceIsSafeAndKeepsTextFields) {
    Settings s;
    Pet p = parse("POST /x HTTP/1.1\r\nContent-Length: 1\r\n\r\na", s.l);
    // The first call sets the header list, the body and the length back to nothing, which is what
    // makes the second call harmless. p still owns the struct itself.
    util_borrar_pet(p.get());
    EXPECT_EQ(p->cabecera, nullptr);
    EXPECT_EQ(p->cuerpo, nullptr);
    EXPECT_EQ(p->largo, 0);
    EXPECT_STREQ(p->metodo, "POST");
    util_borrar_pet(p.get());
}

// A null on either side gives 0, even with an empty suffix, whereas an empty suffix on a real
// string gives 1. A suffix longer than the string is no match, and letter case counts.
TEST(TerminaCon, Cases) {
    struct {
        const char* str;
        const char* suffix;
        int want;
    } cases[] = {{"index.html", ".html", 1}, {"abc", "", 1},        {"", "", 1},
                 {"ml", ".html", 0},         {"INDEX.HTML", ".html", 0}, {nullptr, "", 0},
                 {"a", nullptr, 0}};
    for (const auto& c : cases) {
        // A std::string must not be built from a null pointer, so the null cases are spelled out.
        SCOPED_TRACE(std::string(c.str ? c.str : "(null)") + " / " + (c.suffix ? c.suffix : "(null)"));
        EXPECT_EQ(util_termina_con(c.str, c.suffix), c.want);
    }
}

}  // namespace
