// The codings a client takes for a static file's precompressed siblings,
// read off its Accept-Encoding.
#pragma once

#include <cstdint>
#include <string_view>

namespace zs {

// The codings a sibling may have, in the order preferred among equals.
enum class Codificacion : uint8_t { br, zst, gz };
inline constexpr int kCodificaciones = 3;

// As Content-Encoding names it: "br", "zstd", "gzip".
const char* nombre_de(Codificacion c);
// The sibling's suffix after the file's own name: ".br", ".zst", ".gz".
const char* sufijo_de(Codificacion c);

// The codings to try, best first: higher q first, br, zst, gz among equal
// q.  A coding is taken with q > 0, its own or that of "*"; not one an
// explicit identity (or "*" standing for it) prefers, with a higher q.  An
// element whose q is not a valid qvalue counts as absent.
struct Aceptadas {
    int n = 0;
    Codificacion orden[kCodificaciones]{};
    int q[kCodificaciones]{};  // of orden[i], in thousandths
};
Aceptadas leer_aceptadas(std::string_view valor);

}  // namespace zs
