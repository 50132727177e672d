// Accept-Encoding, as far as precompressed siblings need it: which of br,
// zstd and gzip the client takes, and in what order.
#include "codificacion.h"
#include "texto.h"

#include <algorithm>
#include <strings.h>

namespace zs {
namespace {

// A qvalue in thousandths: "0", "0.", up to three decimals, or "1" with
// zeros only; -1 for anything else.
int leer_q(std::string_view v) {
    if (v.empty() || (v[0] != '0' && v[0] != '1')) return -1;
    int entero = v[0] - '0';
    if (v.size() == 1) return entero * 1000;
    if (v[1] != '.' || v.size() > 5) return -1;
    int milesimas = 0, escala = 100;
    for (char c : v.substr(2)) {
        if (c < '0' || c > '9' || (entero == 1 && c != '0')) return -1;
        milesimas += (c - '0') * escala;
        escala /= 10;
    }
    return entero * 1000 + milesimas;
}

// The q of one element (1000 without a q parameter); -1 when malformed.
int q_de(std::string_view parametros) {
    int q = 1000;
    while (!parametros.empty()) {
        size_t punto_y_coma = parametros.find(';');
        std::string_view p = recortar(parametros.substr(0, punto_y_coma));
        parametros = punto_y_coma == std::string_view::npos ? std::string_view() : parametros.substr(punto_y_coma + 1);
        size_t igual = p.find('=');
        if (igual == std::string_view::npos) continue;
        if (iguales_sin_caso(recortar(p.substr(0, igual)), "q")) q = leer_q(recortar(p.substr(igual + 1)));
    }
    return q;
}

}  // namespace

const char* nombre_de(Codificacion c) {
    switch (c) {
        case Codificacion::br: return "br";
        case Codificacion::zst: return "zstd";
        case Codificacion::gz: return "gzip";
    }
    return "";
}

const char* sufijo_de(Codificacion c) {
    switch (c) {
        case Codificacion::br: return ".br";
        case Codificacion::zst: return ".zst";
        case Codificacion::gz: return ".gz";
    }
    return "";
}

Aceptadas leer_aceptadas(std::string_view valor) {
    // -1: not named.  Of an element named twice, the higher q counts.
    int q[kCodificaciones] = {-1, -1, -1};
    int q_identidad = -1, q_cualquiera = -1;
    while (!valor.empty()) {
        size_t coma = valor.find(',');
        std::string_view elemento = valor.substr(0, coma);
        valor = coma == std::string_view::npos ? std::string_view() : valor.substr(coma + 1);
        size_t punto_y_coma = elemento.find(';');
        std::string_view nombre = recortar(elemento.substr(0, punto_y_coma));
        if (nombre.empty()) continue;
        int qe = q_de(punto_y_coma == std::string_view::npos ? std::string_view() : elemento.substr(punto_y_coma + 1));
        if (qe < 0) continue;
        int* destino = nullptr;
        if (iguales_sin_caso(nombre, "br")) destino = &q[0];
        else if (iguales_sin_caso(nombre, "zstd")) destino = &q[1];
        else if (iguales_sin_caso(nombre, "gzip") || iguales_sin_caso(nombre, "x-gzip")) destino = &q[2];
        else if (iguales_sin_caso(nombre, "identity")) destino = &q_identidad;
        else if (nombre == "*") destino = &q_cualquiera;
        if (destino != nullptr) *destino = std::max(*destino, qe);
    }
    // An identity the client does not name claims no preference.
    int identidad = q_identidad >= 0 ? q_identidad : std::max(q_cualquiera, 0);
    Aceptadas a;
    for (int i = 0; i < kCodificaciones; ++i) {
        int qi = q[i] >= 0 ? q[i] : q_cualquiera;
        if (qi <= 0 || qi < identidad) continue;
        // Stable among equals: the order of the enumeration.
        int j = a.n;
        while (j > 0 && (q[static_cast<int>(a.orden[j - 1])] >= 0 ? q[static_cast<int>(a.orden[j - 1])] : q_cualquiera) < qi) {
            a.orden[j] = a.orden[j - 1];
            a.q[j] = a.q[j - 1];
            --j;
        }
        a.orden[j] = static_cast<Codificacion>(i);
        a.q[j] = qi;
        ++a.n;
    }
    return a;
}

}  // namespace zs
