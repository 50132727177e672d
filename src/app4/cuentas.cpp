#include "app4/cuentas.h"

#include <crypt.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace zodere4::app4 {
namespace {

constexpr std::string_view kBlancos = " \t";

bool tiene_control(std::string_view s) {
    for (unsigned char c : s) {
        if (c < 32 || c == 127) return true;
    }
    return false;
}

// Only these methods are taken, and only when libcrypt rates the setting as
// fine; older ones (DES, MD5, SHA-256 crypt...) are refused.
bool metodo_admitido(std::string_view hash) {
    return hash.starts_with("$y$") || hash.starts_with("$6$") || hash.starts_with("$2b$");
}

const char* motivo(Linea l) {
    switch (l) {
        case Linea::malformada: return "formato invalido";
        case Linea::usuario_largo: return "usuario de mas de 31 caracteres";
        case Linea::metodo_no_admitido: return "metodo de hash no admitido";
        default: return "";
    }
}

// Large (tens of kilobytes), so it lives here once rather than on the stack;
// the module is single-threaded.
struct crypt_data g_crypt;

// What a name that no account holds is hashed against, so that it costs what
// a known name costs.  Empty: the first account's hash serves.
char g_sal_desconocido[CRYPT_GENSALT_OUTPUT_SIZE];

// The method and cost of a hash, the part before its salt: "$y$j9T$",
// "$2b$04$", "$6$" or "$6$rounds=N$".
std::string_view parametros(std::string_view hash) {
    size_t fin = std::string_view::npos;
    if (hash.starts_with("$y$")) fin = hash.find('$', 3);
    else if (hash.starts_with("$2b$")) fin = hash.find('$', 4);
    else if (hash.starts_with("$6$rounds=")) fin = hash.find('$', 3);
    else if (hash.starts_with("$6$")) fin = 2;
    return fin == std::string_view::npos ? hash : hash.substr(0, fin + 1);
}

// The same parameters in words, for the trace, which never shows a hash.
void describir(std::string_view p, char* texto, size_t ancho) {
    auto cortar = [&](const char* metodo, size_t desde) {
        std::snprintf(texto, ancho, "%s %.*s", metodo, static_cast<int>(p.size() - desde - 1), p.data() + desde);
    };
    if (p.starts_with("$y$")) cortar("yescrypt", 3);
    else if (p.starts_with("$2b$")) cortar("bcrypt", 4);
    else if (p.starts_with("$6$rounds=")) cortar("sha512crypt", 10);
    else std::snprintf(texto, ancho, "sha512crypt 5000");
}

// With one method and cost in the table, the first account's hash prices an
// unknown name exactly.  A mixed table is priced at the default method of
// zodere4-clave, and timing can then tell some names apart: one warning.
void elegir_sal_desconocido() {
    g_sal_desconocido[0] = '\0';
    if (nusr == 0) return;
    std::string_view primero = parametros(usr[0].hash);
    bool mezcla = false;
    for (int i = 1; i < nusr && !mezcla; ++i) mezcla = parametros(usr[i].hash) != primero;
    if (!mezcla) return;
    if (crypt_gensalt_rn(kMetodoDefecto, 0, nullptr, 0, g_sal_desconocido, sizeof g_sal_desconocido) == nullptr) {
        int err = errno;
        g_sal_desconocido[0] = '\0';
        std::printf("app_ini(): aviso: las cuentas mezclan metodos o costes de hash y no se pudo preparar el "
                    "hash de comparacion [%d,%s]: el tiempo de un login puede distinguir usuarios\n",
                    err, std::strerror(err));
        return;
    }
    char metodo[64];
    describir(parametros(g_sal_desconocido), metodo, sizeof metodo);
    std::printf("app_ini(): aviso: las cuentas mezclan metodos o costes de hash: el tiempo de un login puede "
                "distinguir usuarios; un usuario desconocido se compara con %s\n", metodo);
}

struct CerrarArchivo {
    void operator()(FILE* f) const { fclose(f); }
};

// Lines read before the file proves unreadable are dropped with it.
void wipe(std::vector<cuenta>& v) {
    if (!v.empty()) explicit_bzero(v.data(), v.size() * sizeof(cuenta));
    v.clear();
}

void instalar(std::vector<cuenta>& leidas) {
    liberar_cuentas();
    if (leidas.empty()) return;
    auto* tabla = static_cast<cuenta*>(std::malloc(leidas.size() * sizeof(cuenta)));
    if (tabla == nullptr) {
        std::printf("app_ini(): sin memoria para la tabla de cuentas\n");
    } else {
        std::memcpy(tabla, leidas.data(), leidas.size() * sizeof(cuenta));
        usr = tabla;
        nusr = static_cast<int>(leidas.size());
        elegir_sal_desconocido();
    }
    wipe(leidas);
}

// The same user named again: the later line wins, like a repeated setting.
void agregar(std::vector<cuenta>& leidas, const cuenta& c, int numero) {
    for (cuenta& previa : leidas) {
        if (std::strcmp(previa.usuario, c.usuario) == 0) {
            std::printf("app_ini(): cuentas, linea %d: usuario repetido, reemplaza al anterior\n", numero);
            previa = c;
            return;
        }
    }
    leidas.push_back(c);
}

bool iguales_en_tiempo_constante(const char* a, const char* b) {
    size_t la = std::strlen(a), lb = std::strlen(b);
    unsigned char dif = la != lb;
    for (size_t i = 0; i < lb; ++i) dif |= static_cast<unsigned char>((i < la ? a[i] : 0) ^ b[i]);
    return dif == 0;
}

bool clave_coincide(const char* hash, const char* clave) {
    const char* calculado = crypt_rn(clave, hash, &g_crypt, sizeof g_crypt);
    bool ok = calculado != nullptr && iguales_en_tiempo_constante(calculado, hash);
    explicit_bzero(&g_crypt, sizeof g_crypt);
    return ok;
}

}  // namespace

Linea leer_linea(std::string_view linea, cuenta& destino) {
    while (!linea.empty() && (linea.back() == '\n' || linea.back() == '\r')) linea.remove_suffix(1);
    size_t primero = linea.find_first_not_of(kBlancos);
    if (primero == std::string_view::npos || linea[primero] == '#') return Linea::vacia;

    size_t dos_puntos = linea.find(':');
    if (dos_puntos == std::string_view::npos || dos_puntos == 0) return Linea::malformada;
    std::string_view usuario = linea.substr(0, dos_puntos);
    std::string_view hash = linea.substr(dos_puntos + 1);
    if (tiene_control(usuario) || tiene_control(hash)) return Linea::malformada;
    if (usuario.size() >= sizeof destino.usuario) return Linea::usuario_largo;
    if (hash.empty() || hash.size() >= sizeof destino.hash) return Linea::malformada;

    char texto[sizeof destino.hash];
    std::memcpy(texto, hash.data(), hash.size());
    texto[hash.size()] = '\0';
    int valoracion = crypt_checksalt(texto);
    if (valoracion == CRYPT_SALT_INVALID) return Linea::malformada;
    if (valoracion != CRYPT_SALT_OK || !metodo_admitido(hash)) return Linea::metodo_no_admitido;

    std::memset(&destino, 0, sizeof destino);
    std::memcpy(destino.usuario, usuario.data(), usuario.size());
    std::memcpy(destino.hash, texto, hash.size() + 1);
    explicit_bzero(texto, sizeof texto);
    return Linea::cuenta;
}

void cargar_cuentas(const char* archivo) {
    std::vector<cuenta> leidas;
    if (archivo == nullptr) {
        std::printf("app_ini(): falta app4.cuentas, no hay cuentas: todo login sera rechazado\n");
        instalar(leidas);
        return;
    }
    std::unique_ptr<FILE, CerrarArchivo> f(std::fopen(archivo, "re"));
    if (!f) {
        int err = errno;
        std::printf("app_ini(): no se pudo abrir el archivo de cuentas [%s] [%d,%s]\n", archivo, err,
                    std::strerror(err));
        instalar(leidas);
        return;
    }

    char* linea = nullptr;
    size_t capacidad = 0;
    ssize_t largo;
    int numero = 0;
    cuenta c;
    bool sin_memoria = false;
    errno = 0;
    try {
        while ((largo = getline(&linea, &capacidad, f.get())) >= 0) {
            ++numero;
            Linea tipo = leer_linea(std::string_view(linea, static_cast<size_t>(largo)), c);
            if (tipo == Linea::cuenta) {
                agregar(leidas, c, numero);
                explicit_bzero(&c, sizeof c);
            } else if (tipo != Linea::vacia) {
                std::printf("app_ini(): cuentas, linea %d: %s, se omite\n", numero, motivo(tipo));
            }
        }
    } catch (const std::bad_alloc&) {
        // No room for the table: every login is refused, and the C caller
        // never sees the exception.
        sin_memoria = true;
        explicit_bzero(&c, sizeof c);
    }
    int err = errno;
    bool fallo = std::ferror(f.get()) != 0;
    if (linea != nullptr) explicit_bzero(linea, capacidad);
    std::free(linea);

    if (sin_memoria) {
        std::printf("app_ini(): sin memoria para la tabla de cuentas\n");
        wipe(leidas);
    } else if (fallo) {
        // A directory or an I/O error: half a table would refuse users at
        // random, so none is kept.
        std::printf("app_ini(): no se pudo leer el archivo de cuentas [%s] [%d,%s]\n", archivo, err,
                    std::strerror(err));
        wipe(leidas);
    } else {
        std::printf("app_ini(): %zu cuentas leidas de [%s]\n", leidas.size(), archivo);
    }
    instalar(leidas);
}

void liberar_cuentas() {
    if (usr != nullptr) {
        explicit_bzero(usr, static_cast<size_t>(nusr) * sizeof(cuenta));
        std::free(usr);
    }
    usr = nullptr;
    nusr = 0;
    g_sal_desconocido[0] = '\0';
}

const cuenta* buscar_cuenta(const char* usuario, const char* clave) {
    bool nombre_conocido = false;
    for (int i = 0; i < nusr; ++i) {
        if (std::strcmp(usr[i].usuario, usuario) != 0) continue;
        nombre_conocido = true;
        if (clave_coincide(usr[i].hash, clave)) return &usr[i];
    }
    // Hash anyway, so an unknown name is not told apart from a wrong
    // password by the time the answer takes.
    if (!nombre_conocido && nusr > 0)
        clave_coincide(g_sal_desconocido[0] != '\0' ? g_sal_desconocido : usr[0].hash, clave);
    return nullptr;
}

}  // namespace zodere4::app4
