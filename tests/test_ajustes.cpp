// The checks of the host's settings (server/ajustes.cpp, leer_ajustes): a
// settings list built with the library's own calls, in a folder of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ajustes.h"
#include "util.h"

namespace zs {
namespace {

// The problems' texts, in order.
std::vector<std::string> textos(const Revision& r) {
    // Only the texts are taken from each problem, so a test can compare the whole list in one
    // EXPECT_EQ, where a missing, extra or misplaced problem fails.
    std::vector<std::string> t;
    for (const Problema& p : r.problemas) t.push_back(p.texto);
    return t;
}

using Pares = std::map<std::string, std::string>;

// What every start needs, the document root made in the folder.
const Pares kBase = {
    {"server.puerto", "8080"},
    {"server.raiz", "raiz"},
    {"server.pagina", "index.html"},
    {"server.pagina.no.encontrada", "404.html"},
    {"server.directorio.cgi", "cgi-bin"},
    {"server.log.accesos", "off"},
    {"server.traza", "off"},
};

// GoogleTest builds a new fixture object for each TEST_F, so every test works in its own temporary
// folder. Within one test the folder is shared by all calls to revisar, while the settings list is
// built anew on each call.
class Revisar : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char plantilla[] = "/tmp/zodere4-ajustes-XXXXXX";
        ASSERT_NE(mkdtemp(plantilla), nullptr);
        // canonical needs an existing path, so it comes after mkdtemp. It resolves links and
        // leaves no slash at the end; the expected paths and messages are built by adding "/..."
        // to this string.
        carpeta = std::filesystem::canonical(plantilla);
        // The document root has to exist before leer_ajustes runs, as a missing one is itself
        // reported as a problem and would add to every expected list.
        std::filesystem::create_directory(carpeta + "/raiz");
    }
    void TearDown() override { std::filesystem::remove_all(carpeta); }

    // kBase with `cambios` (an empty value of "-" drops the key), as
    // leer_ajustes sees it.
    Revision revisar(const Pares& cambios, Ajustes* a) {
        // A copy, so that one call's changes never reach kBase or the next call.
        Pares pares = kBase;
        for (const auto& [clave, valor] : cambios) {
            // Only "-" removes a key. An empty string is passed on as a real value, which the
            // table below uses to check that an empty number is refused.
            if (valor == "-") pares.erase(clave);
            else pares[clave] = valor;
        }
        clave_valor* param = util_nuevo();
        for (const auto& [clave, valor] : pares) util_agregar(param, clave.c_str(), valor.c_str());
        // Both are set before the call because leer_ajustes works from them: relative paths are
        // expected under carpeta, and archivo is named in the message for a missing setting. The
        // file itself is never written, as the settings come from the list.
        a->archivo = carpeta + "/zodere4.conf";
        a->carpeta = carpeta;
        Revision r = leer_ajustes(param, a);
        // The list is freed before the caller looks at the results, so neither `a` nor the
        // Revision may point into its texts.
        util_borrar(param);
        return r;
    }

    std::string carpeta;
};

// The other tests lean on this one: since kBase alone brings no problem and no warning, whatever
// they see comes from the setting they changed.
TEST_F(Revisar, LoNecesarioBasta) {
    Ajustes a;
    Revision r = revisar({}, &a);
    // The streamed part of an EXPECT runs only when the check fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(r.problemas.empty()) << r.problemas.front().texto;
    EXPECT_TRUE(r.avisos.empty()) << r.avisos.front();
    EXPECT_EQ(a.puerto, 8080);
    EXPECT_EQ(a.raiz, carpeta + "/raiz");
    EXPECT_TRUE(a.sin_log);
    EXPECT_TRUE(a.sin_traza);
}

TEST_F(Revisar, FaltaUnoObligatorio) {
    for (const char* clave : {"server.puerto", "server.raiz", "server.pagina", "server.pagina.no.encontrada",
                              "server.directorio.cgi"}) {
        Ajustes a;
        Revision r = revisar({{clave, "-"}}, &a);
        // An ASSERT, since the next check reads problemas[0]. Exactly one problem also means that
        // an absent key is not reported a second time, for instance as a port out of range.
        ASSERT_EQ(r.problemas.size(), 1u) << clave;
        EXPECT_EQ(r.problemas[0].texto, std::string("missing required setting ") + clave + " in " + carpeta +
                                      "/zodere4.conf");
    }
}

// One setting changed: the problem and the warning it brings, exactly.
TEST_F(Revisar, UnValor) {
    // The two expectations are independent: "8080 \t" brings only a warning, "30 " for
    // server.cgi.tiempo only a problem, and "si " both. The row of twenty nines is larger than a
    // 64-bit integer holds, so it checks that overflow is refused and not wrapped into range.
    struct Caso {
        const char* clave;
        const char* valor;
        const char* problema;  // null: none
        const char* aviso;     // null: none
    } casos[] = {
        // Numbers the host reads: within range, blanks after them allowed.
        {"server.puerto", "0", "setting server.puerto must be a whole number from 1 to 65535, not '0'", nullptr},
        {"server.puerto", "65536", "setting server.puerto must be a whole number from 1 to 65535, not '65536'",
         nullptr},
        {"server.puerto", "65535", nullptr, nullptr},
        {"server.puerto", "80x", "setting server.puerto must be a whole number from 1 to 65535, not '80x'", nullptr},
        {"server.puerto", "", "setting server.puerto must be a whole number from 1 to 65535, not ''", nullptr},
        {"server.puerto", "+80", "setting server.puerto must be a whole number from 1 to 65535, not '+80'", nullptr},
        {"server.puerto", " 80", "setting server.puerto must be a whole number from 1 to 65535, not ' 80'", nullptr},
        {"server.puerto", "8080 \t", nullptr,
         "setting server.puerto ends in blanks, which are part of its value: '8080 \t'"},
        {"server.puerto", "99999999999999999999",
         "setting server.puerto must be a whole number from 1 to 65535, not '99999999999999999999'", nullptr},
        {"server.max.cabecera", "1023",
         "setting server.max.cabecera must be a whole number from 1024 to 1073741824, not '1023'", nullptr},
        {"server.procesos.red", "17", "setting server.procesos.red must be a whole number from 1 to 16, not '17'",
         nullptr},
        {"server.cgi.procesos", "4097",
         "setting server.cgi.procesos must be a whole number from 1 to 4096, not '4097'", nullptr},
        {"server.limite.modulos", "0", nullptr, nullptr},
        {"server.conexion.espera", "3601",
         "setting server.conexion.espera must be a whole number from 1 to 3600, not '3601'", nullptr},
        // Numbers the library reads: the whole value, or the library would
        // fall back to its default without a word.
        {"server.cgi.tiempo", "0", nullptr, nullptr},
        {"server.cgi.tiempo", "86400", nullptr, nullptr},
        {"server.cgi.tiempo", "86401",
         "setting server.cgi.tiempo must be a whole number from 0 to 86400 with nothing after it, not '86401'",
         nullptr},
        {"server.cgi.tiempo", "30 ",
         "setting server.cgi.tiempo must be a whole number from 0 to 86400 with nothing after it, not '30 '",
         nullptr},
        {"server.cgi.tiempo", "",
         "setting server.cgi.tiempo must be a whole number from 0 to 86400 with nothing after it, not ''", nullptr},
        {"server.cgi.max.salida", "0",
         "setting server.cgi.max.salida must be a whole number from 1 to 1073741824 with nothing after it, not '0'",
         nullptr},
        // si or no, exactly.
        {"server.conexion.persistente", "no", nullptr, nullptr},
        {"server.conexion.persistente", "yes",
         "setting server.conexion.persistente must be si or no, not 'yes'", nullptr},
        {"server.conexion.persistente", "si ", "setting server.conexion.persistente must be si or no, not 'si '",
         "setting server.conexion.persistente ends in blanks, which are part of its value: 'si '"},
        {"server.tls.redirigir", "quizas", "setting server.tls.redirigir must be si or no, not 'quizas'", nullptr},
        {"server.tls.redirigir", "si", "server.tls.redirigir needs server.tls.puerto", nullptr},
        {"server.tls.redirigir", "no", nullptr, nullptr},
        // Texts, where a blank at the end is part of the value.
        {"server.pagina", "index.html ", nullptr,
         "setting server.pagina ends in blanks, which are part of its value: 'index.html '"},
        {"server.tls.cifrados", "ECDHE-RSA-AES128-GCM-SHA256\t", nullptr,
         "setting server.tls.cifrados ends in blanks, which are part of its value: 'ECDHE-RSA-AES128-GCM-SHA256\t'"},
        {"server.pagina", "index.html", nullptr, nullptr},
        {"server.direccion", "::", nullptr, nullptr},
        {"server.direccion", "localhost", "server.direccion 'localhost' is not a numeric IPv4 or IPv6 address",
         nullptr},
        {"server.tls.protocolo.minimo", "TLSv1.1",
         "setting server.tls.protocolo.minimo must be TLSv1.2 or TLSv1.3, not 'TLSv1.1'", nullptr},
    };
    for (const Caso& c : casos) {
        // A fresh Ajustes for each row, so nothing read for one row can carry over to the next.
        Ajustes a;
        Revision r = revisar({{c.clave, c.valor}}, &a);
        std::string que = std::string(c.clave) + "='" + c.valor + "'";
        // Null becomes an empty list, as a std::string must not be built from a null pointer.
        // Comparing whole lists also catches a second, unexpected problem.
        EXPECT_EQ(textos(r), c.problema ? std::vector<std::string>{c.problema} : std::vector<std::string>{})
            << que;
        EXPECT_EQ(r.avisos, c.aviso ? std::vector<std::string>{c.aviso} : std::vector<std::string>{}) << que;
    }
}

TEST_F(Revisar, ValoresLeidos) {
    Ajustes a;
    // The blank in "81 " is allowed but brings a warning, so this test checks only that there are
    // no problems.
    Revision r = revisar({{"server.puerto", "81 "},
                          {"server.max.memoria", "1000"},
                          {"server.conexion.persistente", "no"},
                          {"server.limite.modulos", "0"},
                          {"server.procesos.red", "3"}},
                         &a);
    EXPECT_TRUE(r.problemas.empty()) << r.problemas.front().texto;
    EXPECT_EQ(a.puerto, 81);
    EXPECT_EQ(a.max_memoria, 1000u);
    EXPECT_EQ(a.max_memoria_ip, 250u);  // a quarter unless told
    EXPECT_FALSE(a.persistente);
    EXPECT_EQ(a.limite_modulos, 0);
    EXPECT_EQ(a.procesos_red, 3);

    Ajustes b;
    // A quarter of 3 is 0 in whole numbers, yet a share of 1 is expected: the derived share does
    // not drop to zero.
    revisar({{"server.max.memoria", "3"}}, &b);
    EXPECT_EQ(b.max_memoria_ip, 1u);
    Ajustes c;
    // A share given outright is kept even when it is above the quarter, here 900 against 250.
    revisar({{"server.max.memoria", "1000"}, {"server.max.memoria.ip", "900"}}, &c);
    EXPECT_EQ(c.max_memoria_ip, 900u);
    // A value refused leaves the default.
    Ajustes d;
    revisar({{"server.max.conexiones", "0"}}, &d);
    // Compared with a newly made Ajustes, so the test holds if the default changes.
    EXPECT_EQ(d.max_conexiones, Ajustes().max_conexiones);
}

TEST_F(Revisar, RutasRelativasALaCarpetaYLaRaizDebeExistir) {
    Ajustes a;
    Revision r = revisar({{"server.raiz", "no-hay"}}, &a);
    EXPECT_EQ(textos(r),
              std::vector<std::string>{"document root " + carpeta + "/no-hay does not exist or is not a folder"});
    // A log whose folder is missing (named as such, not as a failed open),
    // a file the root would serve.
    Ajustes b;
    // The trace file is not created: its path alone, under raiz, is enough for the problem. The
    // order matters below, with the access log's problem first and the trace's second.
    r = revisar({{"server.log.accesos", "no-hay/accesos.log"}, {"server.traza", "raiz/traza.log"}}, &b);
    // The path is resolved and stored even though its folder is missing and reported.
    EXPECT_EQ(b.log_accesos, carpeta + "/no-hay/accesos.log");
    // An ASSERT guards the indexing that follows, and prints the texts found if the count is
    // wrong.
    ASSERT_EQ(r.problemas.size(), 2u) << testing::PrintToString(textos(r));
    // Reload tells these apart by their code, never by their text.
    EXPECT_EQ(r.problemas[0].tipo, Tipo::log_accesos);
    EXPECT_EQ(r.problemas[0].texto, "access log folder " + carpeta + "/no-hay does not exist");
    EXPECT_EQ(r.problemas[1].texto, "the trace file " + carpeta + "/raiz/traza.log is inside the document root " +
                                  carpeta + "/raiz, where any client can download it; move it out");
}

}  // namespace
}  // namespace zs
