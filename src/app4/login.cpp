// The login module: /app4.login opens a session for a known account,
// /app4.logoff closes one by its number.  Replies are JSON texts whose zero
// byte is part of the body.
#include "util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "app4/cuentas.h"

extern "C" {
ZODERE4_API login* milog = nullptr;  // owned; released by app_fin
ZODERE4_API int nlog = 0;
ZODERE4_API cuenta* usr = nullptr;   // owned; released by app_fin
ZODERE4_API int nusr = 0;
}

namespace {

constexpr int kSesiones = 10;
constexpr size_t kSalida = 1024;

constexpr const char* kRespuestaLlena = "{\"ret\":1,\"errorm\":\"Demasiado usuarios logeados!\"}";
constexpr const char* kRespuestaErronea = "{\"ret\":1,\"errorm\":\"Usuario o clave erronea!\"}";
constexpr const char* kRespuestaNoExiste = "{\"ret\":1,\"errorm\":\"Session ID no existe!\"}";
constexpr const char* kRespuestaOk = "{\"ret\":0}";

// A trace line composed on the stack, never the heap, so a request is
// answered even when memory runs out; written in one piece when it ends.
class Linea {
public:
    Linea() = default;
    Linea(const Linea&) = delete;
    Linea& operator=(const Linea&) = delete;
    ~Linea() { volcar(); }

    void poner(std::string_view t) {
        if (t.size() > sizeof buf_ - largo_) volcar();
        if (t.size() > sizeof buf_) {
            std::fwrite(t.data(), 1, t.size(), stdout);
            return;
        }
        std::memcpy(buf_ + largo_, t.data(), t.size());
        largo_ += t.size();
    }

private:
    void volcar() {
        if (largo_ > 0) std::fwrite(buf_, 1, largo_, stdout);
        largo_ = 0;
    }
    char buf_[1024];
    size_t largo_ = 0;
};

// The line "`que`=[`valor`]" as the library writes its own: every control
// byte of the client's text but TAB as \xNN, so it can neither forge trace
// lines nor drive a terminal.
void trazar(const char* que, std::string_view valor) {
    static constexpr char kHex[] = "0123456789abcdef";
    Linea linea;
    linea.poner(que);
    linea.poner("=[");
    for (const char& c : valor) {
        auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7f) {
            const char escape[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
            linea.poner({escape, sizeof escape});
        } else {
            linea.poner({&c, 1});
        }
    }
    linea.poner("]\n");
}

void liberar_sesiones() {
    std::free(milog);
    milog = nullptr;
    nlog = 0;
}

// The first free slot, or null when all are taken (or there is no table).
login* sesion_libre() {
    for (int i = 0; i < nlog; ++i) {
        if (milog[i].usuario[0] == '\0') return &milog[i];
    }
    return nullptr;
}

void responder_login(const char* cuerpo, char* salida) {
    char slogin[32] = "";
    char sclave[32] = "";
    if (cuerpo != nullptr) {
        cgi_extraer(slogin, sizeof slogin, "login", cuerpo);
        cgi_extraer(sclave, sizeof sclave, "clave", cuerpo);
    }
    trazar("app_get(3): usuario", slogin);

    const cuenta* c = zodere4::app4::buscar_cuenta(slogin, sclave);
    explicit_bzero(sclave, sizeof sclave);
    if (c == nullptr) {
        std::snprintf(salida, kSalida, "%s", kRespuestaErronea);
        return;
    }
    login* s = sesion_libre();
    if (s == nullptr) {
        std::snprintf(salida, kSalida, "%s", kRespuestaLlena);
        return;
    }
    std::memcpy(s->usuario, slogin, sizeof s->usuario);
    s->sid = s - milog;
    s->llogin = cgi_fecha_en_millis();
    std::snprintf(salida, kSalida, "{\"ret\":0,\"sid\":%ld,\"llogin\":%lld}", s->sid, s->llogin);
}

void responder_logoff(const char* cuerpo, char* salida) {
    trazar("app_get(4): pet->cuerpo", cuerpo != nullptr ? cuerpo : "");
    char ssid[64] = "";
    if (cuerpo != nullptr) cgi_extraer(ssid, sizeof ssid, "sid", cuerpo);
    trazar("app_get(4): sid", ssid);
    long long mysid = std::atoll(ssid);

    for (int i = 0; i < nlog; ++i) {
        if (milog[i].usuario[0] != '\0' && milog[i].sid == mysid) {
            std::memset(&milog[i], 0, sizeof milog[i]);
            std::snprintf(salida, kSalida, "%s", kRespuestaOk);
            return;
        }
    }
    std::snprintf(salida, kSalida, "%s", kRespuestaNoExiste);
}

// The reply buffer could not be had: a bodiless 500 rather than a false 200.
void responder_sin_memoria(respuesta* ret) {
    std::printf("app_get(): sin memoria para la respuesta\n");
    ret->estado = 500;
    std::snprintf(ret->mensaje, sizeof ret->mensaje, "%s", "Internal Server Error");
    std::free(ret->cuerpo);
    ret->cuerpo = nullptr;
    ret->largo = 0;
    util_agregar_content(ret->cabecera, 0);
}

}  // namespace

// Starts the module: ten free session slots and the accounts of the file
// named by app4.cuentas in `pserver` (none when it is missing or unreadable,
// with a trace line).  A second call replaces both tables.  Returns null;
// `papp` and `largo` are not used.
extern "C" ZODERE4_API void* app_ini(clave_valor* pserver, clave_valor* papp, long* largo) {
    (void)papp;
    (void)largo;
    liberar_sesiones();
    milog = static_cast<login*>(std::calloc(kSesiones, sizeof(login)));
    if (milog == nullptr) {
        std::printf("app_ini(): sin memoria para la tabla de sesiones\n");
    } else {
        nlog = kSesiones;
    }
    zodere4::app4::cargar_cuentas(util_buscar(pserver, "app4.cuentas"));
    return nullptr;
}

// Answers /app4.login and /app4.logoff (exact resource text); any other
// resource gets an empty reply.  The body of `ret` is replaced by a 1024-byte
// heap block that `ret` then owns, and Content-Length and Content-Type are
// put in front of its headers; its status is left as it was.  A null `ret`
// does nothing; a null `pet` is answered as an unknown resource.
extern "C" ZODERE4_API void app_get(void* buffer, long* largo, clave_valor* pserver, clave_valor* papp,
                                    peticion* pet, respuesta* ret) {
    (void)buffer;
    (void)largo;
    (void)pserver;
    (void)papp;
    if (ret == nullptr) return;
    auto* salida = static_cast<char*>(std::calloc(kSalida, 1));
    if (salida == nullptr) {
        responder_sin_memoria(ret);
        return;
    }
    std::string_view recurso = pet != nullptr ? pet->recurso : "";
    const char* cuerpo = pet != nullptr ? static_cast<const char*>(pet->cuerpo) : nullptr;
    if (recurso == "/app4.login") responder_login(cuerpo, salida);
    if (recurso == "/app4.logoff") responder_logoff(cuerpo, salida);

    std::free(ret->cuerpo);
    ret->cuerpo = salida;
    ret->largo = static_cast<long>(std::strlen(salida)) + 1;
    util_agregar_content(ret->cabecera, ret->largo);
    util_agregar(ret->cabecera, "Content-Type", "application/json");
}

// Ends the module: frees the session table (open sessions end) and wipes and
// frees the account table.  Calling it again does nothing.
extern "C" ZODERE4_API void app_fin(void* buffer, long* largo) {
    (void)buffer;
    (void)largo;
    liberar_sesiones();
    zodere4::app4::liberar_cuentas();
}
