// The CGI/1.1 mode of the gateway (server.cgi.estandar = si): environment,
// path info, Status and Location, local redirects.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ayuda_motor.h"
#include "util.h"

using namespace motor;

namespace {

// One program serves several tests, and the name it is installed under selects its behaviour: as
// entorno.cgi it prints its environment, as eco.cgi it returns the request body.
const fs::path kModos = fs::path(ZODERE4_FIXTURES_DIR) / "cgi_modos";

// One entry per output line. The set makes comparisons independent of the order in which variables
// are printed; two different values for one name remain two entries, while identical lines merge.
std::set<std::string> variables(const std::string& cuerpo) {
    std::set<std::string> out;
    std::istringstream in(cuerpo);
    for (std::string l; std::getline(in, l);) out.insert(l);
    return out;
}

// A site with the CGI/1.1 mode switched on. Programs are installed below cgi-bin but requested
// without that prefix: "/entorno.cgi" runs cgi-bin/entorno.cgi. Tests install a program, call
// procesar and read the answer object, or pass it to en_el_cable to see the bytes sent.
class Estandar : public EnSitio {
protected:
    void SetUp() override {
        EnSitio::SetUp();
        util_agregar(param_.get(), "server.cgi.estandar", "si");
        escribir("hola.txt", "hola");
        // Taken after the base set-up, when the current directory is the document root; the
        // expected absolute paths are built from it.
        raiz_ = fs::current_path().string();
    }

    void instalar_modo(const std::string& destino) {
        // Nested targets need their folder first: "/dir/entorno.cgi" creates cgi-bin/dir.
        fs::create_directories(fs::path("cgi-bin" + destino).parent_path());
        fs::copy_file(kModos, "cgi-bin" + destino, fs::copy_options::overwrite_existing);
    }
    // Table tests call this once per row with the same name, so each script replaces the one
    // before.
    void instalar_sh(const std::string& destino, const std::string& cuerpo) {
        escribir("cgi-bin" + destino, "#!/bin/sh\n" + cuerpo);
        // The execute bit is what lets the kernel start the script through its "#!" line.
        fs::permissions("cgi-bin" + destino, fs::perms::owner_all);
    }

    // A request through util_procesar_conexion; `cabeceras` are whole lines.
    Res procesar(const std::string& metodo, const std::string& recurso, const std::string& cabeceras = "",
                 const std::string& cuerpo_pet = "", const conexion* con = nullptr) {
        // The header lines are pasted in as they are, so each must end with its own CR LF.
        std::string texto = metodo + " " + recurso + " HTTP/1.1\r\nHost: prueba\r\n" + cabeceras;
        // Without a body no Content-Length is sent at all. The tests that expect CONTENT_LENGTH to
        // be missing depend on this.
        if (!cuerpo_pet.empty()) texto += "Content-Length: " + std::to_string(cuerpo_pet.size()) + "\r\n";
        texto += "\r\n" + cuerpo_pet;
        Pet pet(util_peticion_largo(texto.data(), static_cast<long>(texto.size()), param_.get()));
        Res res(util_respuesta());
        // There is no client socket, hence -1; callers examine the answer left in res.
        util_procesar_conexion(-1, param_.get(), mime_.get(), pet.get(), res.get(), con);
        return res;
    }

    std::string raiz_;
};

// The whole set is compared, so a variable too many fails as well as one missing. That is how the
// test shows that Authorization, Proxy-Authorization, Proxy, X_Falso and the setting MAL=NOMBRE
// produce nothing. Proxy would become HTTP_PROXY, which many HTTP clients read as their own proxy
// setting, and X_Falso would be indistinguishable from X-Falso once '-' is turned into '_'.
TEST_F(Estandar, EntornoCompletoConDatosDelAnfitrionYAjustes) {
    instalar_modo("/dir/entorno.cgi");
    util_agregar(param_.get(), "server.cgi.entorno.GIT_PROJECT_ROOT", "/srv/viejo");
    util_agregar(param_.get(), "server.cgi.entorno.GIT_PROJECT_ROOT", "/srv/git");  // the last line wins
    util_agregar(param_.get(), "server.cgi.entorno.GIT_HTTP_EXPORT_ALL", "");
    util_agregar(param_.get(), "server.cgi.entorno.MAL=NOMBRE", "x");  // not a variable name
    // The first three fields come back as REMOTE_ADDR, REMOTE_PORT and SERVER_NAME.
    conexion con = {"192.0.2.7", 54321, "ejemplo.org", 0, 0};
    Res r = procesar("POST", "/dir/entorno.cgi/mas/ruta?a=1&b=%20",
                     "User-Agent: prueba/1.0\r\nAuthorization: Basic c2VjcmV0bw==\r\nProxy-Authorization: x\r\n"
                     "Proxy: http://malo/\r\nX_Falso: 1\r\nCookie: a=1\r\nCookie: b=2\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\n",
                     "c=3", &con);
    ASSERT_EQ(r->estado, 200) << r->mensaje;
    // The target splits at the program: SCRIPT_NAME ends with "/dir/entorno.cgi", PATH_INFO is
    // "/mas/ruta" and the rest after '?' is the query, with "%20" left encoded. The repeated
    // Cookie header arrives as one variable, joined with ", ". CONTENT_LENGTH is 3 for the body
    // "c=3".
    std::set<std::string> esperado = {
        "GATEWAY_INTERFACE=CGI/1.1",
        "REQUEST_METHOD=POST",
        "QUERY_STRING=a=1&b=%20",
        "REQUEST_URI=/dir/entorno.cgi/mas/ruta?a=1&b=%20",
        "SCRIPT_NAME=/dir/entorno.cgi",
        "PATH_INFO=/mas/ruta",
        "PATH_TRANSLATED=" + raiz_ + "/mas/ruta",
        "SCRIPT_FILENAME=" + raiz_ + "/cgi-bin/dir/entorno.cgi",
        "DOCUMENT_ROOT=" + raiz_,
        "CONTENT_LENGTH=3",
        "CONTENT_TYPE=application/x-www-form-urlencoded",
        "SERVER_SOFTWARE=tavorin web server 1.0",
        "SERVER_NAME=ejemplo.org",
        "SERVER_PORT=8080",
        "SERVER_PROTOCOL=HTTP/1.1",
        "REMOTE_ADDR=192.0.2.7",
        "REMOTE_PORT=54321",
        "REDIRECT_STATUS=200",
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "HTTP_HOST=prueba",
        "HTTP_USER_AGENT=prueba/1.0",
        "HTTP_COOKIE=a=1, b=2",
        "GIT_PROJECT_ROOT=/srv/git",
        "GIT_HTTP_EXPORT_ALL=",
    };
    EXPECT_EQ(variables(cuerpo(r.get())), esperado);
}

// Values the gateway does not have are left out of the environment instead of being set empty.
// QUERY_STRING is the exception and is present even when the request has no '?'.
TEST_F(Estandar, SinDatosDelAnfitrionYConUnGetSinCuerpo) {
    instalar_modo("/entorno.cgi");
    util_agregar(param_.get(), "server.cgi.entorno.PATH", "/opt/bin");  // a setting takes its place
    Res r = procesar("GET", "/entorno.cgi");
    std::set<std::string> v = variables(cuerpo(r.get()));
    for (const char* falta : {"REMOTE_ADDR=", "REMOTE_PORT=", "SERVER_NAME=", "CONTENT_LENGTH=", "CONTENT_TYPE=",
                              "PATH_INFO=", "PATH_TRANSLATED="}) {
        EXPECT_TRUE(std::none_of(v.begin(), v.end(), [&](const std::string& s) { return s.starts_with(falta); }))
            << falta;
    }
    EXPECT_TRUE(v.count("QUERY_STRING="));
    EXPECT_TRUE(v.count("SCRIPT_NAME=/entorno.cgi"));
    EXPECT_TRUE(v.count("PATH=/opt/bin"));
    // The setting must replace the default PATH, not stand beside it. The '=' in the prefix keeps
    // names such as PATH_INFO out of the count.
    EXPECT_EQ(std::count_if(v.begin(), v.end(), [](const std::string& s) { return s.starts_with("PATH="); }), 1);
}

TEST_F(Estandar, ElCuerpoLlegaConCualquierMetodo) {
    instalar_modo("/eco.cgi");
    EXPECT_EQ(cuerpo(procesar("POST", "/eco.cgi", "", "uno=1").get()), "uno=1");
    EXPECT_EQ(cuerpo(procesar("GET", "/eco.cgi", "", "dos=2").get()), "dos=2");
    // No body: the program's input ends at once instead of being the host's.
    EXPECT_EQ(cuerpo(procesar("GET", "/eco.cgi").get()), "");
}

TEST_F(Estandar, PathInfo) {
    instalar_modo("/entorno.cgi");
    instalar_modo("/sub/entorno.cgi");
    // A directory carrying the program suffix, with a real program inside it, to show that the
    // search goes on past it.
    fs::create_directories("cgi-bin/d.cgi");
    instalar_modo("/d.cgi/entorno.cgi");
    // This one is under the document root, not under cgi-bin, so no program exists on the path
    // "/a.cgi/b".
    escribir("a.cgi/b", "estatico");
    const struct {
        const char* recurso;
        int estado;
        const char* script;
        const char* path_info;
    } casos[] = {
        {"/entorno.cgi/a/b", 200, "/entorno.cgi", "/a/b"},
        {"/entorno.cgi/", 200, "/entorno.cgi", "/"},
        {"/sub/entorno.cgi/x?q=1", 200, "/sub/entorno.cgi", "/x"},
        // A directory whose name ends with the suffix is passed over.
        {"/d.cgi/entorno.cgi/z", 200, "/d.cgi/entorno.cgi", "/z"},
        {"/nada.cgi/x", 404, nullptr, nullptr},
        {"/entorno.cgi/../hola.txt", 404, nullptr, nullptr},
        // No program on the path: a static file as before.
        {"/a.cgi/b", 200, nullptr, nullptr},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.recurso);
        Res r = procesar("GET", c.recurso);
        EXPECT_EQ(r->estado, c.estado);
        // A null script marks the rows in which no program ran, so there is no environment to
        // check.
        if (c.script == nullptr) continue;
        std::set<std::string> v = variables(cuerpo(r.get()));
        EXPECT_TRUE(v.count(std::string("SCRIPT_NAME=") + c.script));
        EXPECT_TRUE(v.count(std::string("PATH_INFO=") + c.path_info));
    }
    // Status 200 alone would not tell a program from a file; the content does.
    EXPECT_EQ(cuerpo(procesar("GET", "/a.cgi/b").get()), "estatico");

    // Without the mode the path is looked up as a file.
    util_agregar(param_.get(), "server.cgi.estandar", "no");
    EXPECT_EQ(procesar("GET", "/entorno.cgi/a/b")->estado, 404);
}

// PATH_TRANSLATED is the path info under the document root, whatever it
// starts with; a path info that climbs runs nothing.
TEST_F(Estandar, PathTranslatedSiempreBajoLaRaiz) {
    // Slashes at the start of the path info shrink to one, so "///etc/shadow" becomes
    // "/etc/shadow" below the root, while those further in stay, as in "/a//b". A ".." segment is
    // refused even where the path would end inside the root, and also when its dots are encoded:
    // ".%2e" counts as "..". Three dots are an ordinary name.
    instalar_modo("/entorno.cgi");
    const struct {
        const char* recurso;
        const char* bajo_la_raiz;  // null: the program does not run
    } casos[] = {
        {"/entorno.cgi/a/b", "/a/b"},
        {"/entorno.cgi/", "/"},
        {"/entorno.cgi//etc/passwd", "/etc/passwd"},
        {"/entorno.cgi///etc/shadow", "/etc/shadow"},
        {"/entorno.cgi/%2F%2Fetc/passwd", nullptr},  // an encoded '/' is refused
        {"/entorno.cgi/a//b", "/a//b"},
        {"/entorno.cgi/.../x", "/.../x"},
        {"/entorno.cgi/../../etc/passwd", nullptr},
        {"/entorno.cgi//../etc/passwd", nullptr},
        {"/entorno.cgi/a/../../../etc/passwd", nullptr},
        {"/entorno.cgi/%2e%2e/%2E%2E/etc/passwd", nullptr},
        {"/entorno.cgi/x/.%2e", nullptr},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.recurso);
        Res r = procesar("GET", c.recurso);
        std::set<std::string> v = variables(cuerpo(r.get()));
        auto pt = std::find_if(v.begin(), v.end(), [](const std::string& s) { return s.starts_with("PATH_TRANSLATED="); });
        // For a refused path both signs are checked: the status is not 200, and the body holds no
        // line from the program's environment.
        if (c.bajo_la_raiz == nullptr) {
            EXPECT_NE(r->estado, 200);
            EXPECT_EQ(pt, v.end());
            continue;
        }
        ASSERT_EQ(r->estado, 200) << r->mensaje;
        ASSERT_NE(pt, v.end());
        EXPECT_EQ(*pt, "PATH_TRANSLATED=" + raiz_ + c.bajo_la_raiz);
    }
}

// A Location that begins with a single '/' and comes alone is followed inside the server: the
// client gets hola.txt with 200 and no Location. The other rows each change one thing that sends
// it to the client instead: a Status line, a body with its type, a full address, or "//", which
// names another host. Without a Status those answers become 302 Found. A Status without a reason
// gets the standard one, so 404 becomes "Not Found".
TEST_F(Estandar, StatusYLocation) {
    const struct {
        const char* nombre;
        const char* salida;
        int estado;
        const char* mensaje;
        const char* location;  // null: none sent
        const char* cuerpo;
    } casos[] = {
        {"Status con razon", "Status: 303 See Other\nLocation: /hecho.html\n\n", 303, "See Other", "/hecho.html", ""},
        {"Status sin razon", "Status: 404\n\nno hay", 404, "Not Found", nullptr, "no hay"},
        {"Status con razon propia", "Status: 299 Mia\r\n\r\n", 299, "Mia", nullptr, ""},
        {"Location absoluta", "Location: https://ejemplo.org/x?y=1\n\n", 302, "Found", "https://ejemplo.org/x?y=1", ""},
        {"Location local con cuerpo", "Location: /otra\nContent-Type: text/plain\n\nmirar", 302, "Found", "/otra",
         "mirar"},
        {"Location de otro anfitrion", "Location: //ejemplo.org/x\n\n", 302, "Found", "//ejemplo.org/x", ""},
        {"redireccion local", "Location: /hola.txt\n\n", 200, "OK", nullptr, "hola"},
        {"redireccion local a lo que falta", "Location: /no-hay.txt\n\n", 404, "Archivo no encontrado", nullptr,
         "<p>no esta</p>"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nombre);
        // The text becomes the format string of the shell's printf inside single quotes, so a row
        // must not contain a quote or a bare '%'.
        instalar_sh("/s.cgi", std::string("printf '") + c.salida + "'\n");
        Res r = procesar("GET", "/s.cgi");
        EXPECT_EQ(r->estado, c.estado);
        EXPECT_STREQ(r->mensaje, c.mensaje);
        EXPECT_EQ(cuerpo(r.get()), c.cuerpo);
        // Status is used up for the status line and must not remain among the headers.
        EXPECT_EQ(util_buscar_case(r->cabecera, "Status"), nullptr);
        const char* loc = util_buscar(r->cabecera, "Location");
        if (c.location == nullptr) EXPECT_EQ(loc, nullptr);
        else EXPECT_STREQ(loc, c.location);
    }
}

// The rows break the form in different ways: no digits, too few or too many, a code outside the
// accepted range (099, 100, 600), and no blank between code and reason ("200OK").
TEST_F(Estandar, StatusNoValidoDa502) {
    for (const char* status : {"abc", "20", "2000", "099 Pronto", "100 Continue", "600 X", "200OK"}) {
        SCOPED_TRACE(status);
        // The doubled backslashes leave "\n" for the shell's printf to turn into line ends.
        instalar_sh("/s.cgi", std::string("printf 'Status: ") + status + "\\nContent-Type: text/plain\\n\\nx'\n");
        // The reason for the 502 is reported only in the trace on standard output, so the capture
        // surrounds just the request.
        testing::internal::CaptureStdout();
        Res r = procesar("GET", "/s.cgi");
        std::string traza = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r->estado, 502);
        // Nothing of the faulty output is passed on, not even the "x" after a complete head.
        EXPECT_EQ(r->cuerpo, nullptr);
        EXPECT_NE(traza.find("salida mal formada (Status no valido), respuesta 502"), std::string::npos);
    }
}

// The bytes the writer puts on the wire for `r`.
std::string en_el_cable(respuesta* r) {
    // A file in memory takes the place of the socket, so the answer can be read back without a
    // peer.
    int fd = memfd_create("respuesta", MFD_CLOEXEC);
    if (fd < 0) return "";
    util_enviar_respuesta(fd, r);
    // Writing moved the file offset, so the current position is the number of bytes sent. A failed
    // lseek gives -1 and leads to an empty text.
    off_t largo = lseek(fd, 0, SEEK_CUR);
    std::string s(largo > 0 ? static_cast<size_t>(largo) : 0, '\0');
    // pread reads from position 0 whatever the current offset is; a short read yields an empty
    // text, not a partial one.
    if (pread(fd, s.data(), s.size(), 0) != static_cast<ssize_t>(s.size())) s.clear();
    close(fd);
    return s;
}

size_t veces(const std::string& texto, const std::string& que) {
    size_t n = 0;
    // Advancing by one character also counts overlapping matches. Two adjacent "Server" lines
    // share the CR LF between them, and a search for "\r\nServer: ...\r\n" that jumped over the
    // whole match would miss the second.
    for (size_t i = texto.find(que); i != std::string::npos; i = texto.find(que, i + 1)) ++n;
    return n;
}

TEST_F(Estandar, SinCuerpoNiLargoEn204Y304) {
    // Sent after the head, the body would reach a proxy as a second answer.
    const std::string segunda = "HTTP/1.1 200 OK\\r\\nContent-Length: 4\\r\\n\\r\\nmalo";
    // quedan is written in list order, which is the reverse of the order printed: X-Hecho is
    // printed after Content-Type and comes before it here. On the 304, the program's Content-Type,
    // Last-Modified, Set-Cookie, content-length and Date are expected to be gone.
    const struct {
        const char* nombre;
        std::string salida;
        int estado;
        const char* mensaje;
        Pares quedan;  // the program's lines that reach the answer, from the head of the list
    } casos[] = {
        {"204 con cuerpo", "Status: 204\\nContent-Type: text/plain\\nX-Hecho: si\\n\\n" + segunda, 204,
         "No Content", {{"X-Hecho", "si"}, {"Content-Type", "text/plain"}}},
        {"204 con su propio Content-Length", "Status: 204 Vacio\\nContent-Length: 4\\n\\nmalo", 204, "Vacio", {}},
        // Only what may update a cache's stored answer stays on a 304.
        {"304 con cuerpo y datos de la representacion",
         "Status: 304\\nETag: \"v2\"\\nContent-Type: text/html\\nCache-Control: max-age=60\\n"
         "Last-Modified: Mon, 01 Jan 2001 00:00:00 GMT\\nVary: Accept\\nSet-Cookie: a=1\\n"
         "Expires: Tue, 02 Jan 2001 00:00:00 GMT\\nContent-Location: /a.html\\ncontent-length: 4\\n"
         "Date: Mon, 01 Jan 2001 00:00:00 GMT\\n\\n" + segunda,
         304, "Not Modified",
         {{"Content-Location", "/a.html"}, {"Expires", "Tue, 02 Jan 2001 00:00:00 GMT"}, {"Vary", "Accept"},
          {"Cache-Control", "max-age=60"}, {"ETag", "\"v2\""}}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nombre);
        instalar_sh("/s.cgi", "printf '" + c.salida + "'\n");
        Res r = procesar("GET", "/s.cgi");
        EXPECT_EQ(r->estado, c.estado);
        EXPECT_STREQ(r->mensaje, c.mensaje);
        EXPECT_EQ(r->cuerpo, nullptr);
        EXPECT_EQ(r->largo, 0);
        Pares h = pares(r->cabecera);
        // The server puts three headers of its own behind the program's, hence the + 3.
        ASSERT_EQ(h.size(), c.quedan.size() + 3);
        EXPECT_EQ(Pares(h.begin(), h.begin() + static_cast<long>(c.quedan.size())), c.quedan);
        std::string cable = en_el_cable(r.get());
        // The blank line after Server has to be the very end: a single byte more would be a body.
        EXPECT_TRUE(cable.ends_with("Server: tavorin web server 1.0\r\n\r\n")) << cable;
        EXPECT_EQ(cable.find("malo"), std::string::npos);
        EXPECT_EQ(veces(cable, "\r\nDate: "), 1u);
    }
}

// The program sends each header twice, in differing letter case, so the names have to be matched
// without regard to case.
TEST_F(Estandar, UnaSolaFechaYUnSoloServidor) {
    // The server's Date is its clock at the answer; its Server names it whatever program answers.
    instalar_sh("/s.cgi",
                "printf 'Date: Mon, 01 Jan 2001 00:00:00 GMT\\nServer: otro/2.0\\nserver: tercero\\n"
                "DATE: Tue, 02 Jan 2001 00:00:00 GMT\\nContent-Type: text/plain\\n\\nx'\n");
    Res r = procesar("GET", "/s.cgi");
    ASSERT_EQ(r->estado, 200);
    std::string cable = en_el_cable(r.get());
    EXPECT_EQ(veces(cable, "\r\nDate: "), 1u) << cable;
    // Both dates from the program contain 2001, so one search covers the two lines.
    EXPECT_EQ(cable.find("2001"), std::string::npos) << cable;
    EXPECT_EQ(cable.find("otro"), std::string::npos) << cable;
    EXPECT_EQ(cable.find("tercero"), std::string::npos) << cable;
    EXPECT_EQ(veces(cable, "\r\nServer: tavorin web server 1.0\r\n"), 1u) << cable;
    EXPECT_TRUE(cable.ends_with("\r\n\r\nx")) << cable;
}

// The redirect starts a new request: the method becomes GET, the query comes from the Location
// ("q=2", not "q=1"), and the posted body goes together with its length and type. Headers that do
// not describe the body, here Host, carry over.
TEST_F(Estandar, RedireccionLocalAUnProgramaEsUnGetSinCuerpo) {
    instalar_modo("/entorno.cgi");
    instalar_sh("/r.cgi", "printf 'Location: /entorno.cgi/pi?q=2\\r\\n\\r\\n'\n");
    Res r = procesar("POST", "/r.cgi?q=1", "Content-Type: text/plain\r\n", "cuerpo");
    ASSERT_EQ(r->estado, 200);
    std::set<std::string> v = variables(cuerpo(r.get()));
    EXPECT_TRUE(v.count("REQUEST_METHOD=GET"));
    EXPECT_TRUE(v.count("QUERY_STRING=q=2"));
    EXPECT_TRUE(v.count("REQUEST_URI=/entorno.cgi/pi?q=2"));
    EXPECT_TRUE(v.count("PATH_INFO=/pi"));
    EXPECT_TRUE(v.count("HTTP_HOST=prueba"));
    for (const std::string& s : v) {
        EXPECT_FALSE(s.starts_with("CONTENT_LENGTH=")) << s;
        EXPECT_FALSE(s.starts_with("CONTENT_TYPE=")) << s;
    }
}

// For "n=0&fin=5" the script cuts the query at '&' to get "n=0", strips "n=" to get 0, and takes
// what follows "fin=" as 5. While n is below fin it redirects to itself with n + 1, so the number
// of redirects equals fin.
TEST_F(Estandar, CincoRedireccionesSeguidasComoMucho) {
    // n counts up to the given end, one local redirect per step.
    instalar_sh("/n.cgi",
                "n=${QUERY_STRING%%&*}; n=${n#n=}; fin=${QUERY_STRING#*fin=}\n"
                "if [ \"$n\" -lt \"$fin\" ]; then printf 'Location: /n.cgi?n=%d&fin=%s\\n\\n' $((n + 1)) \"$fin\";\n"
                "else printf 'Content-Type: text/plain\\n\\nfin %s' \"$n\"; fi\n");
    // The steps 0 to 1 up to 4 to 5 are five redirects, and the program then answers at n = 5.
    Res cinco = procesar("GET", "/n.cgi?n=0&fin=5");
    EXPECT_EQ(cinco->estado, 200);
    EXPECT_EQ(cuerpo(cinco.get()), "fin 5");
    // The sixth redirect goes over the limit, and the client gets an error instead of a further
    // run.
    Res seis = procesar("GET", "/n.cgi?n=0&fin=6");
    EXPECT_EQ(seis->estado, 502);
    EXPECT_STREQ(seis->mensaje, "Demasiadas redirecciones locales");
    EXPECT_EQ(seis->cuerpo, nullptr);
}

// The shell's "%01100d" pads 0 to 1100 digits, so the Location is 1101 characters long with its
// slash. The answer has to be an error because a shortened path could name something else that
// exists.
TEST_F(Estandar, RedireccionLocalQueNoCabeDa502) {
    // The value is kept to 1023 characters: followed, it would name another path.
    instalar_sh("/largo.cgi", "printf 'Location: /%01100d\\n\\n' 0\n");
    Res r = procesar("GET", "/largo.cgi");
    EXPECT_EQ(r->estado, 502);
    EXPECT_STREQ(r->mensaje, "Redireccion local demasiado larga");
}

// The target names an installed program, so the 400 comes from the lone CR in the query and not
// from a missing file.
TEST_F(Estandar, SaltoDeLineaEnLaPeticionDa400) {
    instalar_modo("/entorno.cgi");
    std::string texto = "GET /entorno.cgi?a\rb HTTP/1.1\r\nHost: x\r\n\r\n";
    Pet pet(util_peticion(texto.c_str(), param_.get()));
    Res r(util_respuesta());
    util_procesar_conexion(-1, param_.get(), mime_.get(), pet.get(), r.get(), nullptr);
    EXPECT_EQ(r->estado, 400);
    EXPECT_EQ(r->cuerpo, nullptr);
}

TEST_F(Estandar, SinElModoStatusYLocationSonCabecerasYLosDatosDelAnfitrionNoCuentan) {
    // SetUp has already set "si"; the value added last is the one that counts.
    util_agregar(param_.get(), "server.cgi.estandar", "no");
    instalar_sh("/s.cgi", "printf 'Status: 303 See Other\\r\\nLocation: /hola.txt\\r\\n\\r\\n'\n");
    Res r = procesar("GET", "/s.cgi");
    EXPECT_EQ(r->estado, 200);
    EXPECT_STREQ(util_buscar(r->cabecera, "Status"), "303 See Other");
    EXPECT_STREQ(util_buscar(r->cabecera, "Location"), "/hola.txt");

    instalar_modo("/entorno.cgi");
    conexion con = {"192.0.2.7", 54321, "ejemplo.org", 0, 0};
    Res e = procesar("GET", "/entorno.cgi?x=1", "", "", &con);
    EXPECT_EQ(cuerpo(e.get()),
              "REQUEST_METHOD=GET\nQUERY_STRING=x=1\nCONTENT_LENGTH=0\nSERVER_SOFTWARE=tavorin web server 1.0\n"
              "SERVER_NAME=127.0.0.1\nGATEWAY_INTERFACE=CGI/1.0\nSERVER_PROTOCOL=HTTP/1.1\nSERVER_PORT=8080\n");
}

// A numeric address (IPv6 when it holds ':') and a port as a socket address.
sockaddr_storage direccion(const char* texto, int puerto, socklen_t* largo) {
    // Zeroed first, so the IPv6 fields not set below, such as the scope, hold 0.
    sockaddr_storage ss{};
    if (std::strchr(texto, ':') != nullptr) {
        auto& a = reinterpret_cast<sockaddr_in6&>(ss);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(puerto));
        inet_pton(AF_INET6, texto, &a.sin6_addr);
        *largo = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(ss);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(puerto));
        inet_pton(AF_INET, texto, &a.sin_addr);
        *largo = sizeof a;
    }
    return ss;
}

// The family tells which layout the storage holds; the port is kept in network order and converted
// back here.
int puerto_de(const sockaddr_storage& ss) {
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(ss).sin6_port
                                          : reinterpret_cast<const sockaddr_in&>(ss).sin_port);
}

// A loopback connection: the accepted end (-1 when none could be made) and
// the client's port.
struct Conexion {
    // -1 marks an end that was not opened, and the destructor closes only the others.
    int aceptada = -1, cliente = -1, puerto_cliente = 0;
    // Listens on port 0, which lets the kernel pick a free port, then reads that port back so the
    // client knows where to connect. Any step that fails leaves aceptada at -1 for the caller to
    // test.
    Conexion(const char* escucha_en, const char* conecta_a) {
        socklen_t largo;
        sockaddr_storage ss = direccion(escucha_en, 0, &largo);
        int l = socket(ss.ss_family, SOCK_STREAM, 0);
        if (l < 0) return;
        if (bind(l, reinterpret_cast<sockaddr*>(&ss), largo) == 0 && listen(l, 1) == 0 &&
            getsockname(l, reinterpret_cast<sockaddr*>(&ss), &largo) == 0) {
            sockaddr_storage destino = direccion(conecta_a, puerto_de(ss), &largo);
            cliente = socket(destino.ss_family, SOCK_STREAM, 0);
            // No second thread is needed: the kernel completes the connection into the listen
            // queue, so connect returns before accept is called.
            if (connect(cliente, reinterpret_cast<sockaddr*>(&destino), largo) == 0) {
                aceptada = accept(l, nullptr, nullptr);
                // getsockname takes the buffer size in this variable and overwrites it with the
                // address size, so it is set to the full size again.
                largo = sizeof destino;
                getsockname(cliente, reinterpret_cast<sockaddr*>(&destino), &largo);
                puerto_cliente = puerto_de(destino);
            }
        }
        // Closing the listening socket does not affect the connection already accepted.
        close(l);
    }
    ~Conexion() {
        if (aceptada >= 0) close(aceptada);
        if (cliente >= 0) close(cliente);
    }
};

TEST(ConexionSocket, DatosDelSocketConectado) {
    const struct {
        const char* nombre;
        const char* escucha;
        const char* conecta;
        const char* texto;
    } casos[] = {
        {"IPv4", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
        {"IPv6", "::1", "::1", "::1"},
        {"IPv4 por un socket IPv6", "::", "127.0.0.1", "127.0.0.1"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nombre);
        Conexion x(c.escucha, c.conecta);
        if (x.aceptada < 0) {
            // A machine without IPv6 loopback is not a fault; one without IPv4 loopback cannot test.
            if (std::strcmp(c.nombre, "IPv4") == 0) ADD_FAILURE() << "no loopback connection";
            continue;
        }
        conexion con{};
        ASSERT_EQ(util_conexion_socket(x.aceptada, &con), 1);
        EXPECT_STREQ(con.cliente, c.texto);
        EXPECT_EQ(con.puerto_cliente, x.puerto_cliente);
        EXPECT_STREQ(con.servidor, c.texto);
    }
    // Not a connected socket: the record stays as it was.
    conexion con = {"antes", 7, "igual", 0, 0};
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A pipe is a valid descriptor but not a socket, and -1 is no descriptor; both must give 0.
    EXPECT_EQ(util_conexion_socket(fds[0], &con), 0);
    EXPECT_EQ(util_conexion_socket(-1, &con), 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_STREQ(con.cliente, "antes");
    EXPECT_EQ(con.puerto_cliente, 7);
    EXPECT_STREQ(con.servidor, "igual");
}

}  // namespace
