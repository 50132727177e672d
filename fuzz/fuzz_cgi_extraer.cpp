// Form field extraction: a found value never exceeds its destination or its
// input, and a value that is not found leaves the destination untouched.
#include <cstring>
#include <string>

#include "apoyo.h"
#include "util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    int largo = 1 + data[0] % 64;
    std::string resto(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t corte = resto.find('\n');
    std::string tag = corte == std::string::npos ? std::string() : resto.substr(0, corte);
    std::string entrada = corte == std::string::npos ? resto : resto.substr(corte + 1);
    tag = tag.c_str();  // the texts end at their first zero byte
    entrada = entrada.c_str();

    char destino[80];
    memset(destino, 0x5a, sizeof destino);
    int rc = cgi_extraer(destino, largo, tag.c_str(), entrada.c_str());
    if (rc == 0) {
        for (unsigned char c : destino) PROPIEDAD(c == 0x5a);
    } else {
        PROPIEDAD(rc == 1);
        const void* fin = memchr(destino, '\0', static_cast<size_t>(largo));
        PROPIEDAD(fin != nullptr);
        PROPIEDAD(strlen(destino) <= entrada.size());
        for (size_t i = static_cast<size_t>(largo); i < sizeof destino; ++i)
            PROPIEDAD(static_cast<unsigned char>(destino[i]) == 0x5a);
    }
    int n = 0;
    cgi_iextraer(&n, tag.c_str(), entrada.c_str());
    char c = 0;
    cgi_cextraer(&c, tag.c_str(), entrada.c_str());
    return 0;
}
