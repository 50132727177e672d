// The host's request framing on any bytes: the same decisions whether the
// input arrives whole, cut in two or a byte at a time, for every request of
// a pipelined stream; and a body sent chunked in any sizes reaches the
// library as exactly the bytes that were encoded.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "apoyo.h"
#include "servidor.h"
#include "encuadre.h"

namespace {

const zs::Limites kLimites{4096, 8192};

struct Resultado {
    int error = 0;
    bool completo = false;
    std::string texto;
    bool operator==(const Resultado&) const = default;
};

// Feeds the parts one after the other, as the connection loop does, and
// frames request after request from what each leaves behind, until one
// ends in an error or the bytes run out.
template <typename Partes>
std::vector<Resultado> enmarcar_todos(const Partes& partes) {
    std::vector<Resultado> hechos;
    std::string entrada;
    zs::Encuadre e;
    size_t examinado = 0;
    bool con_cabecera = false;
    for (std::string_view parte : partes) {
        entrada.append(parte);
        for (bool otro = true; otro;) {
            otro = false;
            if (!con_cabecera) {
                e = zs::examinar(entrada, examinado, kLimites);
                examinado = entrada.size();
                if (e.error != 0) {
                    hechos.push_back({e.error, false, {}});
                    return hechos;
                }
                if (!e.cabecera_completa) break;
                con_cabecera = true;
            }
            if (zs::seguir_cuerpo(&e, &entrada, kLimites)) {
                if (e.error != 0) {
                    hechos.push_back({e.error, false, {}});
                    return hechos;
                }
                PROPIEDAD(e.largo_cuerpo >= 0 && e.largo_cuerpo <= kLimites.max_cuerpo);
                size_t antes = entrada.size();
                hechos.push_back({0, true, zs::pedido_completo(&e, &entrada)});
                PROPIEDAD(entrada.size() < antes);
                e = {};
                examinado = 0;
                con_cabecera = false;
                otro = !entrada.empty();
                continue;
            }
            // Asked again with nothing new, it stays where it was.
            PROPIEDAD(!zs::seguir_cuerpo(&e, &entrada, kLimites));
        }
    }
    return hechos;
}

template <typename Partes>
Resultado enmarcar(const Partes& partes) {
    std::vector<Resultado> hechos = enmarcar_todos(partes);
    return hechos.empty() ? Resultado{} : hechos.front();
}

void mismo_resultado_en_dos_partes(std::string_view datos, size_t corte) {
    corte = datos.empty() ? 0 : corte % (datos.size() + 1);
    std::string_view entero[] = {datos};
    std::string_view cortado[] = {datos.substr(0, corte), datos.substr(corte)};
    std::vector<Resultado> a = enmarcar_todos(entero), b = enmarcar_todos(cortado);
    PROPIEDAD(a == b);
    if (datos.size() <= 512) {
        std::vector<std::string_view> bytes;
        for (size_t i = 0; i < datos.size(); ++i) bytes.push_back(datos.substr(i, 1));
        PROPIEDAD(enmarcar_todos(bytes) == a);
    }
}

// `cuerpo` in chunks whose sizes come from its own bytes, with an extension
// now and then and a trailer, fed to the framing in pieces of 7 bytes.
void troceado_ida_y_vuelta(std::string_view cuerpo) {
    std::string pedido = "POST /eco.cgi HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t i = 0; i < cuerpo.size();) {
        size_t n = std::min<size_t>(cuerpo.size() - i, static_cast<uint8_t>(cuerpo[i]) % 61 + 1);
        char tamano[32];
        snprintf(tamano, sizeof tamano, n % 3 == 0 ? "%zX;e=%zu\r\n" : "%zx\r\n", n, n);
        pedido.append(tamano).append(cuerpo.substr(i, n)).append("\r\n");
        i += n;
    }
    pedido.append("0\r\nX-Fin: 1\r\n\r\n");
    std::vector<std::string_view> partes;
    for (size_t i = 0; i < pedido.size(); i += 7) partes.push_back(std::string_view(pedido).substr(i, 7));
    Resultado r = enmarcar(partes);
    PROPIEDAD(r.error == 0 && r.completo);
    std::string esperado = "Content-Length: " + std::to_string(cuerpo.size()) + "\r\n\r\n";
    esperado.append(cuerpo);
    PROPIEDAD(r.texto.size() >= esperado.size() && r.texto.ends_with(esperado));
    std::string_view cabeza = std::string_view(r.texto).substr(0, r.texto.size() - esperado.size());
    PROPIEDAD(cabeza.find("Transfer-Encoding") == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string datos(reinterpret_cast<const char*>(data), size);
    size_t corte = size >= 2 ? static_cast<size_t>(data[0]) << 8 | data[1] : 0;
    mismo_resultado_en_dos_partes(datos, corte);
    if (size <= kLimites.max_cuerpo) troceado_ida_y_vuelta(datos);
    return 0;
}
