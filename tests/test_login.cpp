// The login module through app_ini, app_get and app_fin, with accounts files
// written by the tests or made by zodere4-clave.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "app4/cuentas.h"
#include "sin_memoria.h"
#include "util.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Passwords of the accounts below.
constexpr const char* kHashAna = "$y$j9T$mKdPKrBZYHFY8ImR98/Ss1$W55SM6mJM.eNHYiGJUmMnq1ruwG6hxS4VpJ.r1cWpg0";  // secreto1
// The $6$ prefix is SHA-512 crypt, so the good accounts cover three hash methods with this one,
// yescrypt and bcrypt.
constexpr const char* kHashSeis =
    "$6$I1bqNMJbcOXSxSaB$wAFhVj2cWc/tnJTiTRQ/ICdVAj1EDz.YuyGV9t85xp.p0.WNa./3mXioTfilmJk5vgF8PCyP4PhRQFi3ThtFf.";  // clave-seis
constexpr const char* kHashBe = "$2b$04$kgdbaYHsLRTzsbGo1hB6Au8d0tTNgJS3mUnFLWBAt2sb4GvBmsGoG";  // clave-be
// An MD5 crypt hash, which the accounts loader must refuse: its line is reported and the account
// cannot log in even with the right password.
constexpr const char* kHashMd5 = "$1$RW.kxEQM$5L3Kunh.FBoy8KAemXzoc1";                               // vieja

// One text for a wrong password, an unknown user and missing fields alike, so the reply does not
// tell which part failed.
constexpr const char* kErronea = "{\"ret\":1,\"errorm\":\"Usuario o clave erronea!\"}";
constexpr const char* kLlena = "{\"ret\":1,\"errorm\":\"Demasiado usuarios logeados!\"}";
constexpr const char* kNoExiste = "{\"ret\":1,\"errorm\":\"Session ID no existe!\"}";
constexpr const char* kOk = "{\"ret\":0}";

// Builds one user:hash line of an accounts file. An empty user gives a line that starts with the
// colon, which the loader must refuse.
std::string linea(const char* usuario, const char* hash) { return std::string(usuario) + ":" + hash + "\n"; }

// Three accounts, one per accepted method; tests that load this file count on nusr being 3 and on
// this order of hashes.
const std::string kCuentas = linea("ana", kHashAna) + linea("seis", kHashSeis) + linea("be", kHashBe);

// A private directory for the accounts files of one test.
struct Directorio {
    // mkdtemp writes the final name into its argument, so the template has to be a writable array.
    // The path is copied into ruta before that array goes out of scope.
    Directorio() {
        char plantilla[] = "/tmp/zodere4-login-XXXXXX";
        ruta = mkdtemp(plantilla);
    }
    ~Directorio() { std::system(("rm -rf '" + ruta + "'").c_str()); }
    // The temporary stream is flushed and closed at the end of its statement, so the file is
    // complete when the path is returned. Binary mode keeps a CR as written. A second call with
    // the same name replaces the earlier contents.
    std::string escribir(const std::string& nombre, const std::string& texto) const {
        std::string p = ruta + "/" + nombre;
        std::ofstream(p, std::ios::binary) << texto;
        return p;
    }
    std::string ruta;
};

// The module started with the given accounts file (or none); ended on scope exit.
struct Modulo {
    // Starting the module prints trace lines, so a test that checks them must call CaptureStdout
    // before it builds this object. A null archivo leaves app4.cuentas out of the settings
    // altogether.
    explicit Modulo(const char* archivo) : pserver(util_nuevo()) {
        util_agregar(pserver, "server.puerto", "8080");
        if (archivo != nullptr) util_agregar(pserver, "app4.cuentas", archivo);
        papp = util_nuevo();
        EXPECT_EQ(app_ini(pserver, papp, &largo), nullptr);
    }
    // The module is ended first, while both lists it was started with still exist; only then are
    // they freed. This also returns the module's global tables to null and zero for the next test.
    ~Modulo() {
        app_fin(nullptr, &largo);
        util_borrar(pserver);
        util_borrar(papp);
    }
    clave_valor* pserver;
    clave_valor* papp;
    long largo = 0;
};

// A copy of a response that owns its data, so it can still be checked after the module's own
// structure has been freed.
struct Respuesta {
    int estado;
    std::string mensaje;
    std::string cuerpo;  // all largo bytes
    std::vector<std::pair<std::string, std::string>> cabeceras;

    // Stops at the first zero byte, unlike cuerpo. For a plain {"ret":0} reply this gives 9
    // characters while cuerpo holds 10.
    std::string texto() const { return std::string(cuerpo.c_str()); }
    // Returns the first header whose name matches exactly, case included. The text for a missing
    // one differs from the values expected here, so a comparison fails readably.
    std::string cabecera(const std::string& k) const {
        for (auto& [clave, valor] : cabeceras)
            if (clave == k) return valor;
        return "(falta)";
    }
};

// Copies everything out of res and leaves its ownership alone. The walk ends at a null node or at
// one without a name, so a list head that was not filled in adds no header.
Respuesta leer(respuesta* res) {
    Respuesta r{res->estado, res->mensaje, {}, {}};
    // The length is passed explicitly because the body contains zero bytes, the closing one at
    // least, which a plain C string copy would lose.
    if (res->cuerpo != nullptr) r.cuerpo.assign(static_cast<char*>(res->cuerpo), res->largo);
    for (clave_valor* n = res->cabecera; n != nullptr && n->clave != nullptr; n = n->siguiente)
        r.cabeceras.emplace_back(n->clave, n->valor);
    return r;
}

// One request to the module: `cuerpo` null means a request without body.
Respuesta pedir(const char* recurso, const char* cuerpo, respuesta* res = nullptr) {
    // calloc leaves the fields not set below at zero or null, so a request without a body has a
    // null cuerpo and a largo of 0.
    auto* pet = static_cast<peticion*>(std::calloc(1, sizeof(peticion)));
    std::snprintf(pet->metodo, sizeof pet->metodo, "%s", cuerpo != nullptr ? "POST" : "GET");
    std::snprintf(pet->recurso, sizeof pet->recurso, "%s", recurso);
    pet->cabecera = util_nuevo();
    util_agregar(pet->cabecera, "Host", "localhost");
    // An empty string is not the same as null here: it gives a POST with largo 0 and a one-byte
    // buffer, while null gives a GET with no buffer at all.
    if (cuerpo != nullptr) {
        pet->largo = static_cast<long>(std::strlen(cuerpo));
        // The extra byte stays zero, so the body is also a valid C string although largo does not
        // count that byte.
        pet->cuerpo = std::calloc(pet->largo + 1, 1);
        std::memcpy(pet->cuerpo, cuerpo, pet->largo);
    }
    // With a res of its own the function also frees it. A caller that passes one keeps ownership,
    // which lets it put headers and a body in place beforehand.
    bool propia = res == nullptr;
    if (propia) res = util_respuesta();
    app_get(nullptr, nullptr, nullptr, nullptr, pet, res);
    // The copy has to be taken before the response is released below.
    Respuesta r = leer(res);
    if (propia) {
        util_borrar_res(res);
        std::free(res);
    }
    // util_borrar_pet is followed by a free of the structure itself, which was allocated
    // separately above.
    util_borrar_pet(pet);
    std::free(pet);
    return r;
}

// The values go into the form body unencoded, so the caller must escape special characters: the
// password "a b&c" has to be given as "a+b%26c".
Respuesta entrar(const std::string& usuario, const std::string& clave) {
    return pedir("/app4.login", ("login=" + usuario + "&clave=" + clave).c_str());
}

// Takes the raw body instead of a session number, so tests can send a missing, malformed or
// misnamed sid field.
Respuesta salir(const char* cuerpo) { return pedir("/app4.logoff", cuerpo); }

// The reply is `texto` with its zero byte, and Content-Length counts it.
void es_respuesta(const Respuesta& r, const std::string& texto) {
    // The zero byte is added as a one-character string because appending a "\0" literal would add
    // nothing. An empty texto therefore means a body of one byte and a Content-Length of 1.
    EXPECT_EQ(r.cuerpo, texto + std::string(1, '\0'));
    EXPECT_EQ(r.cabecera("Content-Length"), std::to_string(texto.size() + 1));
    EXPECT_EQ(r.cabecera("Content-Type"), "application/json");
    // Refusals too are sent as 200 OK; the outcome is told by ret inside the body.
    EXPECT_EQ(r.estado, 200);
    EXPECT_EQ(r.mensaje, "OK");
}

// Checks a successful login in two passes: it reads sid and llogin from the reply and compares
// them with the session table, then rebuilds the text from those values to compare it byte for
// byte. The sid is also the index of the slot.
void es_sesion(const Respuesta& r, long sid) {
    long leido = -1;
    long long llogin = 0;
    // sscanf returns 2 once both numbers are read, even if the closing brace is absent; the exact
    // comparison at the end covers that. A failed ASSERT leaves only this helper, and the calling
    // test goes on.
    ASSERT_EQ(std::sscanf(r.texto().c_str(), "{\"ret\":0,\"sid\":%ld,\"llogin\":%lld}", &leido, &llogin), 2)
        << r.texto();
    EXPECT_EQ(leido, sid);
    // Without this check a missing session table would crash the test at the indexing below
    // instead of failing it.
    ASSERT_NE(milog, nullptr);
    EXPECT_EQ(milog[sid].llogin, llogin);
    es_respuesta(r, "{\"ret\":0,\"sid\":" + std::to_string(sid) + ",\"llogin\":" + std::to_string(llogin) + "}");
}

// Compares all the bytes of the slot, so closing a session must wipe the whole record and not just
// mark it unused. The table must exist and i must be below nlog.
bool slot_libre(int i) {
    login cero{};
    return std::memcmp(&milog[i], &cero, sizeof cero) == 0;
}

TEST(Login, PrimerLoginEnModuloNuevo) {
    Directorio d;
    Modulo m(d.escribir("cuentas", kCuentas).c_str());
    // These two stop the test when they fail, since the loop and the slot checks below rely on the
    // table sizes.
    ASSERT_EQ(nlog, 10);
    ASSERT_EQ(nusr, 3);
    for (int i = 0; i < nlog; ++i) EXPECT_TRUE(slot_libre(i));

    // Reading the clock on both sides of the login gives the range in which the stored llogin must
    // fall, without assuming how long the hashing takes.
    long long antes = cgi_fecha_en_millis();
    Respuesta r = entrar("ana", "secreto1");
    long long despues = cgi_fecha_en_millis();
    es_sesion(r, 0);
    EXPECT_STREQ(milog[0].usuario, "ana");
    // The session record has a password field, but a successful login must leave it empty.
    EXPECT_STREQ(milog[0].clave, "");
    EXPECT_EQ(milog[0].sid, 0);
    EXPECT_GE(milog[0].llogin, antes);
    EXPECT_LE(milog[0].llogin, despues);
}

TEST(Login, DiezSesionesLaUndecimaYReusoTrasLogoff) {
    Directorio d;
    Modulo m(d.escribir("cuentas", kCuentas).c_str());
    // Every method of the file, and one user holding several slots.
    const std::pair<const char*, const char*> quienes[] = {{"ana", "secreto1"}, {"seis", "clave-seis"},
                                                           {"be", "clave-be"}};
    // The accounts take turns by i % 3, so ana holds slots 0, 3, 6 and 9. Each login must get the
    // lowest free slot, which here is i itself.
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        auto [u, c] = quienes[i % 3];
        es_sesion(entrar(u, c), i);
        EXPECT_STREQ(milog[i].usuario, u);
    }
    // The password is right, so this refusal comes from the full table alone.
    Respuesta llena = entrar("ana", "secreto1");
    es_respuesta(llena, kLlena);
    // The text has 49 characters and the closing zero byte makes 50. The sizes are written out so
    // that a change to the constant's text does not go unnoticed.
    EXPECT_EQ(llena.cuerpo.size(), 50u);

    // Slot 3 belonged to ana. Once closed it is the only free one, so the next login, by another
    // user, must be given number 3 again.
    Respuesta fuera = salir("sid=3");
    es_respuesta(fuera, kOk);
    EXPECT_EQ(fuera.cuerpo.size(), 10u);
    EXPECT_EQ(fuera.cuerpo.back(), '\0');
    EXPECT_TRUE(slot_libre(3));
    es_sesion(entrar("be", "clave-be"), 3);
}

TEST(Login, ClaveErroneaYUsuarioDesconocidoIguales) {
    Directorio d;
    Modulo m(d.escribir("cuentas", kCuentas).c_str());
    // All rows must be refused with the same reply. The last one carries valid credentials, but
    // the text login occurs earlier inside the value of x, and the test fixes that such a body is
    // refused.
    struct {
        const char* nombre;
        const char* cuerpo;
    } casos[] = {
        {"clave erronea", "login=ana&clave=secreto2"},
        {"clave de otra cuenta", "login=ana&clave=clave-seis"},
        {"usuario desconocido", "login=nadie&clave=secreto1"},
        {"el usuario distingue mayusculas", "login=Ana&clave=secreto1"},
        {"clave con mas caracteres", "login=ana&clave=secreto12"},
        {"sin campos", "a=b"},
        {"cuerpo vacio", ""},
        {"sin cuerpo", nullptr},
        {"el nombre aparece dentro de un valor", "x=login1&login=ana&clave=secreto1"},
    };
    for (auto& c : casos) {
        SCOPED_TRACE(c.nombre);
        Respuesta r = pedir("/app4.login", c.cuerpo);
        es_respuesta(r, kErronea);
        // 45 characters of text and the zero byte.
        EXPECT_EQ(r.cuerpo.size(), 46u);
    }
    // A refused login must not take a slot or leave part of its data in one.
    for (int i = 0; i < nlog; ++i) EXPECT_TRUE(slot_libre(i));
}

// Processor time of `veces` logins: the work the hashing does, whatever the
// load of the machine.
double segundos_de_cpu(const char* usuario, const char* clave, int veces) {
    timespec antes{}, despues{};
    // This clock counts processor time of the whole process, so time spent waiting or used by
    // other programs does not enter the measure.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &antes);
    // The reply is checked as well: the measure is meant for refused logins, and a correct
    // password passed by mistake would fail here.
    for (int i = 0; i < veces; ++i) es_respuesta(entrar(usuario, clave), kErronea);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &despues);
    // The nanosecond difference may be negative and the sum still holds: from 1.9 s to 2.1 s it is
    // 1 - 0.8 = 0.2 s.
    return (despues.tv_sec - antes.tv_sec) + (despues.tv_nsec - antes.tv_nsec) / 1e9;
}

// A cheap first account must not price unknown names: they cost what a known
// name of the tool's method costs, and a mixed file says timing leaks.
TEST(Login, UsuarioDesconocidoCuestaComoElMetodoDeLaHerramienta) {
    Directorio d;
    // The capture has to begin before the module starts, because the warning is printed while the
    // accounts are loaded.
    CaptureStdout();
    // The bcrypt account goes first on purpose: if the cost of an unknown name were taken from the
    // first line, the comparison below would fail.
    Modulo m(d.escribir("cuentas", linea("be", kHashBe) + linea("ana", kHashAna)).c_str());
    std::string traza = GetCapturedStdout();
    EXPECT_EQ(std::count(traza.begin(), traza.end(), '\n'), 2) << traza;
    EXPECT_NE(traza.find("app_ini(): aviso: las cuentas mezclan metodos o costes de hash: el tiempo de un login "
                         "puede distinguir usuarios; un usuario desconocido se compara con yescrypt "),
              std::string::npos)
        << traza;
    // Three logins per name even out small variations. Both names get a wrong password, so no
    // session is opened and the runs differ only in whether the user exists.
    double conocido = segundos_de_cpu("ana", "mala", 3);
    double desconocido = segundos_de_cpu("nadie", "mala", 3);
    // A bcrypt cost-4 hash is some thirty times cheaper than yescrypt's default.
    EXPECT_GT(desconocido, conocido / 2) << "known " << conocido << " s, unknown " << desconocido << " s";

    // Files with a single method and cost must bring no warning, whether that is yescrypt twice or
    // bcrypt alone.
    for (const std::string& uniforme : {linea("ana", kHashAna) + linea("otra", kHashAna), linea("be", kHashBe)}) {
        CaptureStdout();
        // This starts the module again while m is still in scope, and ends it at the close of each
        // round. After the loop there are no tables left, and the destructor of m calls app_fin on
        // a module already ended.
        Modulo solo(d.escribir("cuentas", uniforme).c_str());
        EXPECT_EQ(GetCapturedStdout().find("aviso"), std::string::npos);
    }
}

TEST(Logoff, Casos) {
    Directorio d;
    Modulo m(d.escribir("cuentas", kCuentas).c_str());
    // Opens sessions 0 to 3, the ones the steps below close one at a time.
    for (int i = 0; i < 4; ++i) es_sesion(entrar("ana", "secreto1"), i);
    // The steps depend on their order. "sid=3abc" reads as 3 and closes it, so "sid=3" then finds
    // nothing. "xsid=1&sid=2" closes 1, the first place where sid= occurs. "a=b" counts as session
    // 0 and closes it, which is why the missing body and "sid=abc", both read as 0 too, are
    // answered with kNoExiste.
    struct {
        const char* nombre;
        const char* cuerpo;
        const char* respuesta;
        int cierra;  // slot freed, or -1
    } pasos[] = {
        {"sesion inexistente", "sid=7", kNoExiste, -1},
        {"numero seguido de letras", "sid=3abc", kOk, 3},
        {"sesion ya cerrada", "sid=3", kNoExiste, -1},
        {"sid dentro de otro nombre gana", "xsid=1&sid=2", kOk, 1},
        {"sin campo sid es la sesion 0", "a=b", kOk, 0},
        {"sin cuerpo tambien es la 0", nullptr, kNoExiste, -1},
        {"valor no numerico", "sid=abc", kNoExiste, -1},
        {"negativo", "sid=-2", kNoExiste, -1},
        {"la ultima", "sid=2", kOk, 2},
    };
    for (auto& p : pasos) {
        SCOPED_TRACE(p.nombre);
        Respuesta r = salir(p.cuerpo);
        es_respuesta(r, p.respuesta);
        // Steps that close nothing carry -1, which must not be used as an index.
        if (p.cierra >= 0) {
            EXPECT_TRUE(slot_libre(p.cierra));
        }
    }
    // By now 3, 1, 0 and 2 have been closed in that order, so the table must be empty again.
    for (int i = 0; i < nlog; ++i) EXPECT_TRUE(slot_libre(i));
}

TEST(Logoff, Traza) {
    // Built before the capture, so the line the module prints on starting without accounts stays
    // out of the compared text.
    Modulo m(nullptr);
    CaptureStdout();
    salir("xsid=9&otro=1");
    salir(nullptr);
    std::string traza = GetCapturedStdout();
    // Each logoff writes two lines, the body and then the field read from it. A missing body shows
    // as empty brackets, and the value 9 shows that xsid= was taken for sid=.
    EXPECT_EQ(traza,
              "app_get(4): pet->cuerpo=[xsid=9&otro=1]\n"
              "app_get(4): sid=[9]\n"
              "app_get(4): pet->cuerpo=[]\n"
              "app_get(4): sid=[]\n");
}

// Text from the client cannot forge trace lines: control bytes but TAB are
// written as \xNN, the library's own trace escape; other bytes stay.
TEST(Trazas, LosBytesDeControlSeEscapan) {
    Modulo m(nullptr);
    CaptureStdout();
    // The two lines differ: the body is traced with its CR and LF escaped and its TAB kept, while
    // the field value has lost all three and still holds the 0x7f and 0x01 bytes, which are then
    // escaped.
    salir("sid=1\r\nX\x7f\t\xc3\xa9\x01");
    // The percent sequences are decoded before the name is traced, so the escaping has to act on
    // the decoded line feed and ESC byte; otherwise this name would start a trace line of its own.
    entrar("ana%0Aapp_get(3):%1b[2J", "x");
    std::string traza = GetCapturedStdout();
    EXPECT_EQ(traza,
              "app_get(4): pet->cuerpo=[sid=1\\x0d\\x0aX\\x7f\t\xc3\xa9\\x01]\n"
              "app_get(4): sid=[1X\\x7f\xc3\xa9\\x01]\n"
              "app_get(3): usuario=[ana\\x0aapp_get(3):\\x1b[2J]\n");
    // A body longer than any line buffer, whole.
    const std::string largo = "sid=" + std::string(3000, 'a') + "\x02" + std::string(3000, 'b');
    CaptureStdout();
    salir(largo.c_str());
    // The body of 6005 bytes appears complete, with its control byte escaped in the middle, while
    // the sid value is cut to 63 characters.
    EXPECT_EQ(GetCapturedStdout(), "app_get(4): pet->cuerpo=[sid=" + std::string(3000, 'a') + "\\x02" +
                                       std::string(3000, 'b') + "]\napp_get(4): sid=[" + std::string(63, 'a') +
                                       "]\n");
}

TEST(AppGet, RecursosNoReconocidos) {
    Directorio d;
    Modulo m(d.escribir("cuentas", kCuentas).c_str());
    // The resource must match exactly: a query, capitals or a final slash make it a different one.
    for (const char* recurso : {"/app4.login?x=1", "/APP4.LOGIN", "/app4.login/", "/index.html", ""}) {
        SCOPED_TRACE(recurso);
        // The body would serve for a login as well as a logoff, so a resource matched too loosely
        // would show in the reply or in a slot taken.
        Respuesta r = pedir(recurso, "login=ana&clave=secreto1&sid=0");
        // An unknown resource gets an empty text, which still means the zero byte, a
        // Content-Length of 1 and status 200.
        es_respuesta(r, "");
        EXPECT_EQ(r.cuerpo.size(), 1u);
    }
    for (int i = 0; i < nlog; ++i) EXPECT_TRUE(slot_libre(i));
}

// Content-Type, then Content-Length, then what the response held, in its
// order; the earlier Content-Length and body are gone.
TEST(AppGet, OrdenDeCabecerasYCuerpoAnterior) {
    Modulo m(nullptr);
    respuesta* res = util_respuesta();
    // Planted so that the test can tell whether the module replaces an earlier length or merely
    // adds its own.
    util_agregar_content(res->cabecera, 99);
    // The body comes from malloc because it is handed over with the response and the module puts
    // its own in its place.
    res->cuerpo = std::malloc(5);
    res->largo = 5;
    std::vector<std::string> antes;
    // Collection starts at the second node. These names must come after the two new headers, in
    // this same order.
    for (clave_valor* n = res->cabecera->siguiente; n != nullptr; n = n->siguiente) antes.push_back(n->clave);

    // res is passed in, so pedir leaves it alone and it is freed at the end of this test.
    Respuesta r = pedir("/app4.logoff", "sid=1", res);
    std::vector<std::string> claves;
    for (auto& [k, v] : r.cabeceras) claves.push_back(k);
    std::vector<std::string> esperadas = {"Content-Type", "Content-Length"};
    esperadas.insert(esperadas.end(), antes.begin(), antes.end());
    // Comparing the whole list of names also proves that there is a single Content-Length, which
    // looking up the first match could not show.
    EXPECT_EQ(claves, esperadas);
    es_respuesta(r, kNoExiste);
    util_borrar_res(res);
    std::free(res);
}

TEST(Modulo, AntesDeIniYDespuesDeFin) {
    // The tables are globals shared by all tests in the process, so these checks also require that
    // whatever ran before has ended the module.
    EXPECT_EQ(milog, nullptr);
    EXPECT_EQ(nlog, 0);
    EXPECT_EQ(usr, nullptr);
    EXPECT_EQ(nusr, 0);
    // Requests must be answered normally with no tables at all: no account matches and no session
    // exists.
    es_respuesta(entrar("ana", "secreto1"), kErronea);
    es_respuesta(salir("sid=0"), kNoExiste);

    // A matching account without a session table: no slot to take.
    cuenta propia{};
    std::strcpy(propia.usuario, "ana");
    std::strcpy(propia.hash, kHashAna);
    // usr borrows an object on the stack here, so it must be set back to null before the module is
    // started and fills the table itself.
    usr = &propia;
    nusr = 1;
    // The reply is "full" and not "wrong password", which shows that the credentials are checked
    // before a slot is looked for.
    es_respuesta(entrar("ana", "secreto1"), kLlena);
    EXPECT_EQ(milog, nullptr);
    usr = nullptr;
    nusr = 0;

    Directorio d;
    std::string cuentas = d.escribir("cuentas", kCuentas);
    clave_valor* pserver = util_nuevo();
    util_agregar(pserver, "app4.cuentas", cuentas.c_str());
    long largo = 0;
    // A null second argument is accepted, so these starts need no papp list.
    app_ini(pserver, nullptr, &largo);
    es_sesion(entrar("ana", "secreto1"), 0);
    app_ini(pserver, nullptr, &largo);  // started again: fresh tables, nothing leaked
    // Getting session 0 a second time shows that the sessions of the previous start are gone; with
    // the old table kept, this login would get 1.
    es_sesion(entrar("ana", "secreto1"), 0);
    app_fin(nullptr, &largo);
    EXPECT_EQ(milog, nullptr);
    EXPECT_EQ(nlog, 0);
    EXPECT_EQ(usr, nullptr);
    EXPECT_EQ(nusr, 0);
    es_respuesta(entrar("ana", "secreto1"), kErronea);
    es_respuesta(salir("sid=0"), kNoExiste);
    // Ending a module that is already ended must do no harm.
    app_fin(nullptr, &largo);
    util_borrar(pserver);
}

TEST(Cuentas, LineasOmitidasYAdmitidas) {
    Directorio d;
    std::string texto = "# cuentas de prueba\n"                                   // 1
                        "\n"                                                      // 2
                        + linea("ana", kHashAna)                                  // 3
                        + linea("vieja", kHashMd5)                                // 4
                        + "sin-dos-puntos\n"                                      // 5
                        + linea("u234567890123456789012345678901x", kHashAna)     // 6: 32 characters
                        + "   \t\n"                                               // 7
                        + "seis:" + kHashSeis + "\r\n"                            // 8
                        + linea("", kHashAna)                                     // 9
                        + linea("be", kHashBe)                                    // 10
                        + "raro:no-es-un-hash\n"                                  // 11
                        + "des:ab01234567890\n"                                   // 12
                        + linea("u23456789012345678901234567890", kHashBe)       // 13: 31 characters
                        + "vacio:\n"                                              // 14
                        + "  # comentario con sangria\n"                          // 15
                        + "ultima:" + kHashSeis;                                  // 16: no line end
    CaptureStdout();
    Modulo m(d.escribir("cuentas", texto).c_str());
    std::string traza = GetCapturedStdout();

    std::vector<std::string> nombres;
    for (int i = 0; i < nusr; ++i) nombres.push_back(usr[i].usuario);
    // The accepted accounts keep the order of the file, and the refused lines leave no gaps
    // between them.
    EXPECT_EQ(nombres, (std::vector<std::string>{"ana", "seis", "be", "u23456789012345678901234567890", "ultima"}));
    // These must be reported: an MD5 hash, a missing colon, a name of 32 characters, an empty
    // name, an unknown hash format, a traditional 13-character hash and an empty hash.
    for (int n : {4, 5, 6, 9, 11, 12, 14})
        EXPECT_NE(traza.find("linea " + std::to_string(n) + ":"), std::string::npos) << "line " << n << "\n" << traza;
    for (int n : {1, 2, 3, 7, 8, 10, 13, 15, 16})
        EXPECT_EQ(traza.find("linea " + std::to_string(n) + ":"), std::string::npos) << "line " << n << "\n" << traza;
    // A report gives the line number but must not quote the hash, whether the account was accepted
    // or refused.
    for (const char* secreto : {kHashAna, kHashMd5, kHashSeis, kHashBe, "$1$", "ab01234567890", "no-es-un-hash"})
        EXPECT_EQ(traza.find(secreto), std::string::npos) << secreto;

    // The line of seis ends in CR LF, so this login works only if the CR was not taken as part of
    // the hash.
    es_sesion(entrar("seis", "clave-seis"), 0);
    es_respuesta(entrar("vieja", "vieja"), kErronea);
    es_sesion(entrar("u23456789012345678901234567890", "clave-be"), 1);
    // The last line has no line end and must be read all the same.
    es_sesion(entrar("ultima", "clave-seis"), 2);
}

TEST(Cuentas, UsuarioRepetidoGanaLaUltimaLinea) {
    Directorio d;
    Modulo m(d.escribir("cuentas", linea("ana", kHashAna) + linea("ana", kHashSeis)).c_str());
    // The second line replaces the hash of the first instead of adding another entry, so the
    // earlier password stops working.
    EXPECT_EQ(nusr, 1);
    es_respuesta(entrar("ana", "secreto1"), kErronea);
    es_sesion(entrar("ana", "clave-seis"), 0);
}

// Without memory for the table no exception reaches the C caller, and no
// half table is kept.
TEST(Cuentas, SinMemoriaNoLanzaYNoHayCuentas) {
    Directorio d;
    // Written in advance, so that only the module's own start runs short of memory.
    std::string archivo = d.escribir("cuentas", kCuentas);
    clave_valor* pserver = util_nuevo();
    util_agregar(pserver, "app4.cuentas", archivo.c_str());
    long largo = 0;
    bool lanzo = false;
    CaptureStdout();
    try {
        // Limited to the try block, so that it is gone before the captured text is read and the
        // checks below need memory themselves.
        SinMemoria sin;
        app_ini(pserver, nullptr, &largo);
    } catch (...) {
        // An exception is noted here and judged later, which lets the test collect the captured
        // output first.
        lanzo = true;
    }
    std::string traza = GetCapturedStdout();
    EXPECT_FALSE(lanzo);
    // The session table keeps its ten slots; only the accounts are given up.
    EXPECT_EQ(nlog, 10);
    EXPECT_EQ(nusr, 0);
    EXPECT_NE(traza.find("app_ini(): sin memoria para la tabla de cuentas\n"), std::string::npos) << traza;
    app_fin(nullptr, &largo);
    util_borrar(pserver);
}

TEST(Cuentas, SinArchivoNingunLogin) {
    Directorio d;
    // A path inside the private directory that no one has created, so it is certain not to exist.
    std::string falta = d.ruta + "/no-existe";
    struct {
        const char* nombre;
        const char* archivo;
    } casos[] = {
        {"sin app4.cuentas", nullptr},
        {"archivo inexistente", falta.c_str()},
        {"un directorio", d.ruta.c_str()},
    };
    for (auto& c : casos) {
        SCOPED_TRACE(c.nombre);
        CaptureStdout();
        {
            Modulo m(c.archivo);
            // Read right after the start, so the traces of the login below are not counted among
            // the lines.
            std::string traza = GetCapturedStdout();
            EXPECT_EQ(nusr, 0);
            EXPECT_EQ(usr, nullptr);
            EXPECT_EQ(nlog, 10);
            // rfind with position 0 looks at the beginning of the text only, so this requires the
            // output to start with that prefix.
            EXPECT_EQ(traza.rfind("app_ini(): ", 0), 0u) << traza;
            EXPECT_EQ(std::count(traza.begin(), traza.end(), '\n'), 1) << traza;
            es_respuesta(entrar("ana", "secreto1"), kErronea);
        }
    }
}

TEST(Trazas, NiLaClaveNiElHash) {
    Directorio d;
    std::string archivo = d.escribir("cuentas", kCuentas);
    // The capture covers the whole life of the module: the inner block ends before the text is
    // read, so the output of app_fin is examined too.
    CaptureStdout();
    {
        Modulo m(archivo.c_str());
        entrar("ana", "secreto1");
        entrar("ana", "clave-mala");
        entrar("nadie", "otra-mala");
        salir("sid=0");
    }
    std::string traza = GetCapturedStdout();
    // User names are traced, for refused logins as well. Finding them also shows that the capture
    // worked, without which the searches below would prove nothing.
    EXPECT_NE(traza.find("app_get(3): usuario=[ana]\n"), std::string::npos) << traza;
    EXPECT_NE(traza.find("app_get(3): usuario=[nadie]\n"), std::string::npos) << traza;
    // The method prefixes and a piece of a salt are searched for too, so that part of a hash in
    // the trace is noticed as well as a whole one.
    for (const char* secreto : {"secreto1", "clave-mala", "otra-mala", kHashAna, kHashSeis, kHashBe, "$y$", "$6$",
                                "$2b$", "mKdPKrBZYHFY8ImR98"})
        EXPECT_EQ(traza.find(secreto), std::string::npos) << secreto << "\n" << traza;
}

// ---------------------------------------------------------------------------
// zodere4-clave

struct Ejecucion {
    // The exit status, or -1 if the program did not exit normally.
    int rc;
    std::string salida;
    std::string errores;
};

// Reads until end of file, which on a pipe comes when the last copy of the write end is closed.
// The caller must therefore close its own copy first or this would wait forever.
std::string leer_hasta_el_fin(int fd) {
    std::string s;
    char b[512];
    ssize_t r;
    while ((r = read(fd, b, sizeof b)) > 0) s.append(b, r);
    return s;
}

// Runs the account tool with its three standard streams on pipes, feeds it entrada and gathers
// both outputs and the exit status.
Ejecucion clave(const std::vector<std::string>& args, const std::string& entrada) {
    const std::string programa = ZODERE4_BINARY_DIR "/tools/zodere4-clave";
    int in[2], out[2], err[2];
    // The single | makes all three calls run, and one -1 among the results is enough to make the
    // sum of bits differ from 0.
    EXPECT_EQ(pipe(in) | pipe(out) | pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The child must close its copy of in[1] above all: while it is open, the tool would not
        // see the end of its own input.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        std::vector<char*> argv = {const_cast<char*>(programa.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(programa.c_str(), argv.data());
        // Reached only if execv fails. _exit leaves without running the exit handlers or flushing
        // the buffers copied from the test process.
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    (void)!write(in[1], entrada.data(), entrada.size());
    // Marks the end of input for the tool, which the cases without a line end or without any input
    // depend on.
    close(in[1]);
    Ejecucion e;
    // Standard output is read to its end before the errors, so this counts on the error text
    // fitting in the pipe's buffer.
    e.salida = leer_hasta_el_fin(out[0]);
    e.errores = leer_hasta_el_fin(err[0]);
    close(out[0]);
    close(err[0]);
    int estado = 0;
    waitpid(pid, &estado, 0);
    e.rc = WIFEXITED(estado) ? WEXITSTATUS(estado) : -1;
    return e;
}

TEST(ZodereClave, CuentaCreadaConLaHerramienta) {
    // The password contains a space, &, = and %, the characters that a form body has to encode.
    Ejecucion e = clave({"maria"}, "Pa55 w0rd&=%\n");
    ASSERT_EQ(e.rc, 0) << e.errores;
    // The method the module reckons an unknown name's cost by.
    ASSERT_EQ(e.salida.rfind(std::string("maria:") + zodere4::app4::kMetodoDefecto, 0), 0u) << e.salida;
    EXPECT_EQ(std::count(e.salida.begin(), e.salida.end(), '\n'), 1);
    // A fresh salt each time.
    EXPECT_NE(clave({"maria"}, "Pa55 w0rd&=%\n").salida, e.salida);

    Directorio d;
    Modulo m(d.escribir("cuentas", e.salida).c_str());
    ASSERT_EQ(nusr, 1);
    // The encoded form of the same password: + stands for the space, %26 for &, %3D for = and %25
    // for %.
    es_sesion(entrar("maria", "Pa55+w0rd%26%3D%25"), 0);
    // A password cut short and, below, one with an extra character must both fail, so the whole
    // text takes part in the comparison.
    es_respuesta(entrar("maria", "Pa55+w0rd"), kErronea);
    es_respuesta(entrar("maria", "Pa55+w0rd%26%3D%25x"), kErronea);
}

TEST(ZodereClave, Generar) {
    // The account line goes to standard output and the new password to standard error, so
    // redirecting the first into an accounts file does not store the password there.
    Ejecucion e = clave({"--generar", "demo"}, "");
    ASSERT_EQ(e.rc, 0) << e.errores;
    ASSERT_EQ(e.salida.rfind("demo:$y$", 0), 0u) << e.salida;
    const std::string prefijo = "usuario: demo\nclave: ";
    ASSERT_EQ(e.errores.rfind(prefijo, 0), 0u) << e.errores;
    std::string generada = e.errores.substr(prefijo.size());
    ASSERT_FALSE(generada.empty());
    ASSERT_EQ(generada.back(), '\n');
    // Removes the line end, since the length check and the login below need the bare password.
    generada.pop_back();
    EXPECT_EQ(generada.size(), 16u);
    for (char c : generada) {
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
        // Characters that are easily confused when copied by hand must not occur.
        EXPECT_EQ(std::string("0O1lI").find(c), std::string::npos) << c;
    }
    EXPECT_NE(clave({"--generar", "demo"}, "").errores, e.errores);

    Directorio d;
    Modulo m(d.escribir("cuentas", e.salida).c_str());
    // Shows that the password displayed is the one behind the hash in the account line.
    es_sesion(entrar("demo", generada), 0);
}

TEST(ZodereClave, EntradasRechazadas) {
    // Status 2 is a wrong command line and 1 a refused name or password. The limit is tested on
    // both sides for each: 31 characters pass and 32 do not. The row with a zero byte gives its
    // length of 5, as the string would otherwise end at "ab".
    struct {
        const char* nombre;
        std::vector<std::string> args;
        std::string entrada;
        int rc;
    } casos[] = {
        {"sin argumentos", {}, "x\n", 2},
        {"dos usuarios", {"a", "b"}, "x\n", 2},
        {"--generar sin usuario", {"--generar"}, "", 2},
        {"opcion desconocida", {"--otra", "a"}, "", 2},
        {"usuario vacio", {""}, "x\n", 1},
        {"usuario de 32", {std::string(32, 'u')}, "x\n", 1},
        {"usuario con dos puntos", {"a:b"}, "x\n", 1},
        {"usuario con salto de linea", {"a\nb"}, "x\n", 1},
        {"generar con usuario malo", {"--generar", "a:b"}, "", 1},
        {"sin entrada", {"ana"}, "", 1},
        {"clave vacia", {"ana"}, "\n", 1},
        {"clave vacia con CR", {"ana"}, "\r\n", 1},
        {"clave de 32", {"ana"}, std::string(32, 'c') + "\n", 1},
        {"clave con byte cero", {"ana"}, std::string("ab\0c\n", 5), 1},
        {"clave de 31", {"ana"}, std::string(31, 'c') + "\n", 0},
        {"usuario de 31", {std::string(31, 'u')}, "x\n", 0},
        {"clave sin fin de linea", {"ana"}, "abc", 0},
    };
    for (auto& c : casos) {
        SCOPED_TRACE(c.nombre);
        Ejecucion e = clave(c.args, c.entrada);
        EXPECT_EQ(e.rc, c.rc) << e.errores;
        // A refusal must not leave a line behind in a redirected accounts file.
        if (c.rc != 0) {
            EXPECT_EQ(e.salida, "");
            EXPECT_FALSE(e.errores.empty());
        }
    }
}

// Reads the terminal side until `esperado` has shown up; false on timeout.
bool esperar_texto(int maestro, const std::string& esperado, std::string& visto) {
    // Text already received is searched before waiting, because a single read may bring more than
    // one prompt. visto keeps everything, so a prompt seen earlier would match again at once.
    while (visto.find(esperado) == std::string::npos) {
        pollfd pfd{maestro, POLLIN, 0};
        // The limit of 10 seconds applies to each wait for data, not to the call as a whole.
        if (poll(&pfd, 1, 10000) != 1) return false;
        char b[256];
        ssize_t r = read(maestro, b, sizeof b);
        // Once the tool has closed its side, read fails or returns 0, and that ends the loop too.
        if (r <= 0) return false;
        visto.append(b, r);
    }
    return true;
}

// On a terminal the password is asked twice and never echoed.
TEST(ZodereClave, EnUnaTerminal) {
    // One round repeats the password correctly and the other differs in its last character.
    for (const char* segunda : {"secreto1", "secreto2"}) {
        SCOPED_TRACE(segunda);
        // O_NOCTTY keeps this terminal from becoming the controlling one of the test process.
        int maestro = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(maestro, 0);
        ASSERT_EQ(grantpt(maestro), 0);
        ASSERT_EQ(unlockpt(maestro), 0);
        // ptsname returns a pointer to a static buffer, hence the copy.
        std::string esclavo = ptsname(maestro);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const std::string programa = ZODERE4_BINARY_DIR "/tools/zodere4-clave";
        pid_t pid = fork();
        if (pid == 0) {
            // A new session starts without a controlling terminal, which is what allows the open
            // below to supply one.
            setsid();
            int t = open(esclavo.c_str(), O_RDWR);  // becomes the controlling terminal
            dup2(t, 0);
            dup2(t, 2);
            // Standard output stays on a pipe, so the account line is kept apart from the prompts
            // on the terminal.
            dup2(out[1], 1);
            close(t);
            close(out[0]);
            close(out[1]);
            close(maestro);
            execl(programa.c_str(), programa.c_str(), "ana", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string visto;
        // The prompt must have arrived before anything is typed: text sent while echo is still on
        // would show up and fail the check below.
        ASSERT_TRUE(esperar_texto(maestro, "Clave: ", visto)) << visto;
        ASSERT_EQ(write(maestro, "secreto1\n", 9), 9);
        ASSERT_TRUE(esperar_texto(maestro, "Repita la clave: ", visto)) << visto;
        ASSERT_EQ(write(maestro, segunda, std::strlen(segunda)), static_cast<ssize_t>(std::strlen(segunda)));
        ASSERT_EQ(write(maestro, "\n", 1), 1);
        std::string salida = leer_hasta_el_fin(out[0]);
        close(out[0]);
        int estado = 0;
        waitpid(pid, &estado, 0);
        esperar_texto(maestro, "\x01", visto);  // whatever else the terminal got, until it closes
        close(maestro);

        // Both passwords share this beginning, so an echo of either one is found.
        EXPECT_EQ(visto.find("secreto"), std::string::npos) << visto;
        bool iguales = std::strcmp(segunda, "secreto1") == 0;
        ASSERT_TRUE(WIFEXITED(estado));
        EXPECT_EQ(WEXITSTATUS(estado), iguales ? 0 : 1);
        // Compares two truth values: the account line must be there when the passwords agree and
        // absent when they do not.
        EXPECT_EQ(salida.rfind("ana:$y$", 0) == 0, iguales) << salida;
    }
}

TEST(ZodereClave, SoloLaPrimeraLineaYSinSuFin) {
    // The password ends before the CR LF and the second line is ignored, which the login with
    // plain secreto1 then confirms.
    Ejecucion e = clave({"ana"}, "secreto1\r\notra linea\n");
    ASSERT_EQ(e.rc, 0) << e.errores;
    Directorio d;
    Modulo m(d.escribir("cuentas", e.salida).c_str());
    es_sesion(entrar("ana", "secreto1"), 0);
}

}  // namespace
