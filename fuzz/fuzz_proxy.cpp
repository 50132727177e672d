// The PROXY protocol reader on any bytes: a header it takes is taken the
// same with anything after it and is only ever incomplete when cut short;
// one it refuses stays refused as more bytes come.  Addresses written as a
// balancer writes them, in either version, come back as they were.
#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <string>

#include "apoyo.h"
#include "proxy.h"

namespace {

using Estado = zs::CabeceraProxy::Estado;

bool iguales(const zs::CabeceraProxy& a, const zs::CabeceraProxy& b) {
    return a.estado == b.estado && a.largo == b.largo && a.local == b.local && a.cliente == b.cliente &&
           a.puerto == b.puerto;
}

void lectura_estable(const std::string& datos) {
    zs::CabeceraProxy r = zs::leer_proxy(datos);
    if (r.estado == Estado::lista) {
        PROPIEDAD(r.largo > 0 && r.largo <= datos.size() && r.largo <= zs::kMaxCabeceraProxy);
        PROPIEDAD(r.local || (!r.cliente.empty() && r.puerto >= 0 && r.puerto <= 65535));
        for (size_t corte = 0; corte < r.largo; ++corte)
            PROPIEDAD(zs::leer_proxy(std::string_view(datos).substr(0, corte)).estado == Estado::incompleta);
    }
    if (r.estado == Estado::incompleta) PROPIEDAD(datos.size() < zs::kMaxCabeceraProxy);
    // What follows never changes a decision already reached.
    if (r.estado != Estado::incompleta) PROPIEDAD(iguales(zs::leer_proxy(datos + "GET / HTTP/1.1\r\n"), r));
}

void ida_y_vuelta(const uint8_t* data, size_t size) {
    if (size < 20) return;
    bool v6 = data[0] & 1;
    int familia = v6 ? AF_INET6 : AF_INET;
    unsigned char origen[16], destino[16];
    memcpy(origen, data + 1, 16);
    memset(destino, 0x7f, sizeof destino);
    int puerto = data[17] << 8 | data[18];
    char texto[INET6_ADDRSTRLEN], texto_destino[INET6_ADDRSTRLEN];
    PROPIEDAD(inet_ntop(familia, origen, texto, sizeof texto) != nullptr);
    PROPIEDAD(inet_ntop(familia, destino, texto_destino, sizeof texto_destino) != nullptr);
    // A mapped IPv4 address comes back as the IPv4 one.
    std::string esperado = texto;
    if (v6 && IN6_IS_ADDR_V4MAPPED(reinterpret_cast<in6_addr*>(origen))) {
        PROPIEDAD(inet_ntop(AF_INET, origen + 12, texto, sizeof texto) != nullptr);
        esperado = texto;
    }
    std::string v1 = std::string("PROXY ") + (v6 ? "TCP6 " : "TCP4 ");
    v1 += std::string(v6 && esperado.find(':') == std::string::npos ? "::ffff:" + esperado : esperado) + " " +
          texto_destino + " " + std::to_string(puerto) + " 443\r\n";
    std::string v2("\r\n\r\n\0\r\nQUIT\n", 12);
    size_t largo_direcciones = v6 ? 36 : 12;
    size_t extension = data[19] % 32;  // a TLV the reader skips
    size_t total = largo_direcciones + extension;
    v2 += static_cast<char>(0x21);
    v2 += static_cast<char>(v6 ? 0x21 : 0x11);
    v2 += static_cast<char>(total >> 8);
    v2 += static_cast<char>(total & 0xff);
    v2.append(reinterpret_cast<const char*>(origen), v6 ? 16 : 4);
    v2.append(reinterpret_cast<const char*>(destino), v6 ? 16 : 4);
    v2 += static_cast<char>(puerto >> 8);
    v2 += static_cast<char>(puerto & 0xff);
    v2 += '\x01';
    v2 += '\xbb';
    v2.append(extension, '\x04');
    for (const std::string& cabecera : {v1, v2}) {
        zs::CabeceraProxy r = zs::leer_proxy(cabecera + "GET / HTTP/1.1\r\n");
        PROPIEDAD(r.estado == Estado::lista && r.largo == cabecera.size() && !r.local);
        PROPIEDAD(r.cliente == esperado && r.puerto == puerto);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lectura_estable(std::string(reinterpret_cast<const char*>(data), size));
    ida_y_vuelta(data, size);
    return 0;
}
