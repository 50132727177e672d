// The road util_camino tells a host is the one the processing takes, and no
// target, however encoded, gets a file from outside the site's folder.  The
// input is the request target; its first byte picks the CGI mode.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "apoyo.h"

namespace {

const char kSecreto[] = "SECRETO";

void escribir(const std::string& ruta, const std::string& texto) {
    FILE* f = fopen(ruta.c_str(), "wb");
    if (f == nullptr) abort();
    fwrite(texto.data(), 1, texto.size(), f);
    fclose(f);
}

// dir/secreto.txt beside the site dir/www, which becomes the working folder.
std::string preparar_sitio() {
    char plantilla[] = "/tmp/zodere4-fuzz-camino-XXXXXX";
    if (mkdtemp(plantilla) == nullptr) abort();
    std::string dir = plantilla;
    escribir(dir + "/secreto.txt", kSecreto);
    escribir(dir + "/fuera.cgi", std::string("#!/bin/sh\necho ") + kSecreto + "\n");
    mkdir((dir + "/www").c_str(), 0755);
    mkdir((dir + "/www/sub").c_str(), 0755);
    mkdir((dir + "/www/cgi-bin").c_str(), 0755);
    escribir(dir + "/www/index.html", "inicio");
    escribir(dir + "/www/noesta.html", "no esta");
    escribir(dir + "/www/sub/a.txt", "a");
    escribir(dir + "/www/mediano.bin", std::string(40000, 'm'));
    if (chdir((dir + "/www").c_str()) != 0) abort();
    char raiz[PATH_MAX];
    if (realpath(".", raiz) == nullptr) abort();
    return raiz;
}

clave_valor* ajustes(bool estandar) {
    clave_valor* a = util_nuevo();
    util_agregar(a, "server.pagina", "./index.html");
    util_agregar(a, "server.pagina.no.encontrada", "noesta.html");
    util_agregar(a, "server.cgi.extension", ".cgi");
    util_agregar(a, "server.directorio.cgi", "./cgi-bin");
    util_agregar(a, "server.puerto", "8080");
    if (estandar) util_agregar(a, "server.cgi.estandar", "si");
    return a;
}

// The file a static answer came from lies in the site.
bool dentro(const std::string& raiz, const char* fisico) {
    char real[PATH_MAX];
    if (realpath(fisico[0] == '/' ? fisico + 1 : fisico, real) == nullptr) return true;  // not served
    std::string r = real;
    return r == raiz || r.starts_with(raiz + "/");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    silenciar_traza();
    static const std::string raiz = preparar_sitio();
    static clave_valor* clasico = ajustes(false);
    static clave_valor* estandar = ajustes(true);
    static clave_valor* mime = util_nuevo();
    if (size < 1) return 0;
    clave_valor* param = data[0] & 1 ? estandar : clasico;
    std::string objetivo = "/";
    for (size_t i = 1; i < size; ++i) {
        char c = static_cast<char>(data[i]);
        // No CGI program exists inside the site: none may run.
        objetivo += (c == ' ' || c == '\r' || c == '\n' || c == '\0') ? '_' : c;
    }
    std::string texto = "GET " + objetivo + " HTTP/1.1\r\nHost: x\r\n\r\n";
    peticion* pet = util_peticion(texto.c_str(), param);
    int camino = util_camino(param, pet);
    respuesta* res = util_respuesta();
    int fd = -1;
    util_procesar_archivo(-1, param, mime, pet, res, nullptr, 32768, &fd);

    std::string cuerpo;
    if (fd >= 0) {
        cuerpo.resize(static_cast<size_t>(res->largo));
        PROPIEDAD(pread(fd, cuerpo.data(), cuerpo.size(), 0) == res->largo);
        util_soltar_archivo(fd);
    } else if (res->cuerpo != nullptr) {
        cuerpo.assign(static_cast<const char*>(res->cuerpo), static_cast<size_t>(res->largo));
    }
    PROPIEDAD(cuerpo.find(kSecreto) == std::string::npos);
    PROPIEDAD(camino != UTIL_CAMINO_CGI);
    PROPIEDAD((camino == UTIL_CAMINO_ERRONEO) == (res->estado == 400));
    if (camino == UTIL_CAMINO_AUSENTE) PROPIEDAD(res->estado == 404 && cuerpo == "no esta");
    if (res->estado == 200) PROPIEDAD(camino == UTIL_CAMINO_ARCHIVO && dentro(raiz, pet->recurso_fisico));

    util_borrar_res(res);
    free(res);
    util_borrar_pet(pet);
    free(pet);
    return 0;
}
