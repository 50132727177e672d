// Compression on the fly: a body coded as br, zstd or gzip, and the bounded
// cache of one process's compressed static files, so that a popular file
// costs the CPU once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>

#include "codificacion.h"

namespace zs {

// `datos` coded as `c` into `salida`, at levels cheap enough for the loop
// that runs it: brotli 5, zstd 3, gzip 6.  False when the coder failed or
// memory ran out (`salida` is then of no use).
bool comprimir(Codificacion c, std::string_view datos, std::string* salida);

// Which file version a compressed body was made from: what a stat of the
// file served says, as its ETag does.
struct Version {
    dev_t dispositivo = 0;
    ino_t inodo = 0;
    off_t largo = 0;
    int64_t mtime_ns = 0;
};
Version version_de(const struct stat& st);

// Compressed bodies by file and coding, the least recently used out first
// once their bytes pass the bound; one body per file and coding, that of the
// latest version asked for.  A bound of 0 keeps nothing.
class CacheComprimidos {
public:
    explicit CacheComprimidos(size_t limite = 0) : limite_(limite) {}
    // A new bound; what is over it goes at once.
    void limitar(size_t limite);
    // The body of that version in that coding, or null (an older version's
    // is dropped).  Valid until the next guardar or limitar.
    const std::string* buscar(const Version& v, Codificacion c);
    // Kept unless larger than the bound itself.
    void guardar(const Version& v, Codificacion c, std::string cuerpo);
    size_t bytes() const { return bytes_; }
    size_t entradas() const { return orden_.size(); }

private:
    struct Archivo {
        dev_t dispositivo;
        ino_t inodo;
        Codificacion codificacion;
        bool operator==(const Archivo& o) const {
            return dispositivo == o.dispositivo && inodo == o.inodo && codificacion == o.codificacion;
        }
    };
    struct Dispersion {
        size_t operator()(const Archivo& a) const {
            return std::hash<uint64_t>()(static_cast<uint64_t>(a.inodo) * 31 + static_cast<uint64_t>(a.dispositivo) * 7 +
                                         static_cast<uint64_t>(a.codificacion));
        }
    };
    struct Entrada {
        Archivo archivo;
        Version version;
        std::string cuerpo;
    };
    void quitar(std::list<Entrada>::iterator it);
    void recortar();

    size_t limite_;
    size_t bytes_ = 0;
    std::list<Entrada> orden_;  // most recently used first
    std::unordered_map<Archivo, std::list<Entrada>::iterator, Dispersion> indice_;
};

}  // namespace zs
