// Form fields of URL-encoded CGI input: lookup by name, percent-decoding and
// the typed variants.  Uses the C library only; nothing here allocates.
#include "util.h"

#include <cctype>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Start of the value of the first occurrence of `tag`, or null when the tag
// is absent or the text ends within one character after it.
const char* inicio_del_valor(const char* tag, const char* buffer) {
    const char* hallado = strcasestr(buffer, tag);
    if (hallado == nullptr) return nullptr;
    const char* p = hallado + std::strlen(tag);
    if (*p == '\0') return nullptr;
    ++p;  // the separator, whatever it is
    if (*p == '\0') return nullptr;
    return p;
}

bool es_control_descartado(char c) { return c == '\r' || c == '\n' || c == '\t'; }

// Copies into `tmp` (size `n`) and converts with `convertir` only on success,
// so the caller's destination is left alone when the field is missing.
template <size_t N, typename T, typename F>
int extraer_tipado(T* destino, const char* tag, const char* buffer, F convertir) {
    if (destino == nullptr) return 0;
    char tmp[N];
    int rc = cgi_extraer(tmp, static_cast<int>(N), tag, buffer);
    if (rc == 1) *destino = convertir(tmp);
    return rc;
}

// As atoi, but an out-of-range number saturates instead of being undefined.
int a_int(const char* s) {
    long v = std::strtol(s, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// A double beyond float's range becomes an infinity of its sign rather than
// an undefined conversion.
float a_float(const char* s) {
    double d = std::strtod(s, nullptr);
    if (d > FLT_MAX) return HUGE_VALF;
    if (d < -FLT_MAX) return -HUGE_VALF;
    return static_cast<float>(d);
}

}  // namespace

// 1 and the decoded value (at most largo - 1 bytes, then a zero byte) in
// `destino`; 0 when the field is missing or has no value at the end of the
// text, and then `destino` is not written.  Null arguments or largo < 1 give 0.
extern "C" ZODERE4_API int cgi_extraer(char* destino, int largo, const char* tag, const char* buffer) {
    if (destino == nullptr || largo < 1 || tag == nullptr || buffer == nullptr) return 0;
    const char* p = inicio_del_valor(tag, buffer);
    if (p == nullptr) return 0;

    int n = 0;
    while (*p != '\0' && *p != '&' && n < largo - 1) {
        if (es_control_descartado(*p)) {
            ++p;
            continue;
        }
        if (*p == '+') {
            destino[n++] = ' ';
            ++p;
        } else if (*p == '%' && cgi_esHexa(p[1]) && cgi_esHexa(p[2])) {
            destino[n++] = cgi_charHexa(p);
            p += 3;
        } else {
            destino[n++] = *p++;
        }
    }
    destino[n] = '\0';
    return 1;
}

// On 1 *destino is the value as atoi reads it, saturated to int's range.
extern "C" ZODERE4_API int cgi_iextraer(int* destino, const char* tag, const char* buffer) {
    return extraer_tipado<32>(destino, tag, buffer, a_int);
}

// On 1 *destino is the value as atof reads it.
extern "C" ZODERE4_API int cgi_dextraer(double* destino, const char* tag, const char* buffer) {
    return extraer_tipado<32>(destino, tag, buffer, [](const char* s) { return std::strtod(s, nullptr); });
}

// On 1 *destino is the value as atof reads it, narrowed to float (infinity
// beyond its range).
extern "C" ZODERE4_API int cgi_fextraer(float* destino, const char* tag, const char* buffer) {
    return extraer_tipado<32>(destino, tag, buffer, a_float);
}

// On 1 *destino is the value as atol reads it, saturated to long's range.
extern "C" ZODERE4_API int cgi_lextraer(long* destino, const char* tag, const char* buffer) {
    return extraer_tipado<32>(destino, tag, buffer, [](const char* s) { return std::strtol(s, nullptr, 10); });
}

// On 1 *destino is the first decoded byte of the value (zero when empty).
extern "C" ZODERE4_API int cgi_cextraer(char* destino, const char* tag, const char* buffer) {
    return extraer_tipado<5>(destino, tag, buffer, [](const char* s) { return s[0]; });
}

// 1 for 0-9, a-f, A-F; 0 for anything else, bytes above 127 included.
extern "C" ZODERE4_API int cgi_esHexa(char c) {
    // toupper on a negative char is undefined; bytes above 127 are never digits.
    int u = std::toupper(static_cast<unsigned char>(c));
    return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'F') ? 1 : 0;
}

// The byte of the two hexadecimal digits at p[1] and p[2]; p[0] is not read.
// The digits are not checked: a null `p` gives 0.
extern "C" ZODERE4_API char cgi_charHexa(const char* p) {
    if (p == nullptr) return 0;
    char par[3] = {p[1], p[2], '\0'};
    return static_cast<char>(std::strtol(par, nullptr, 16));
}
