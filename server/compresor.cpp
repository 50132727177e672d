// The coders behind compression on the fly, and the cache of compressed
// static files of one process.
#include "compresor.h"

#include <brotli/encode.h>
#include <new>
#include <zlib.h>
#include <zstd.h>

namespace zs {
namespace {

// Levels that keep one 100 KiB text well under a millisecond or two: the
// loop compresses between two turns of every other connection.
constexpr int kNivelBrotli = 5;
constexpr int kNivelZstd = 3;
constexpr int kNivelGzip = 6;

bool con_brotli(std::string_view datos, std::string* salida) {
    size_t cabe = BrotliEncoderMaxCompressedSize(datos.size());
    if (cabe == 0) return false;
    salida->resize(cabe);
    size_t largo = cabe;
    if (!BrotliEncoderCompress(kNivelBrotli, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, datos.size(),
                               reinterpret_cast<const uint8_t*>(datos.data()), &largo,
                               reinterpret_cast<uint8_t*>(salida->data())))
        return false;
    salida->resize(largo);
    return true;
}

bool con_zstd(std::string_view datos, std::string* salida) {
    salida->resize(ZSTD_compressBound(datos.size()));
    size_t largo = ZSTD_compress(salida->data(), salida->size(), datos.data(), datos.size(), kNivelZstd);
    if (ZSTD_isError(largo)) return false;
    salida->resize(largo);
    return true;
}

bool con_gzip(std::string_view datos, std::string* salida) {
    z_stream z{};
    // 15 + 16: the largest window, with the gzip wrapper and its CRC.
    if (deflateInit2(&z, kNivelGzip, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    // deflateBound counts a zlib wrapper; the gzip one is 12 bytes longer.
    salida->resize(deflateBound(&z, static_cast<uLong>(datos.size())) + 32);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(datos.data()));
    z.avail_in = static_cast<uInt>(datos.size());
    z.next_out = reinterpret_cast<Bytef*>(salida->data());
    z.avail_out = static_cast<uInt>(salida->size());
    int r = deflate(&z, Z_FINISH);
    size_t largo = z.total_out;
    deflateEnd(&z);
    if (r != Z_STREAM_END) return false;
    salida->resize(largo);
    return true;
}

}  // namespace

bool comprimir(Codificacion c, std::string_view datos, std::string* salida) try {
    // zlib counts in 32 bits.
    if (datos.size() > 0xffffffffu / 2) return false;
    switch (c) {
        case Codificacion::br: return con_brotli(datos, salida);
        case Codificacion::zst: return con_zstd(datos, salida);
        case Codificacion::gz: return con_gzip(datos, salida);
    }
    return false;
} catch (const std::bad_alloc&) {
    return false;
}

Version version_de(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size,
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

void CacheComprimidos::quitar(std::list<Entrada>::iterator it) {
    bytes_ -= it->cuerpo.size();
    indice_.erase(it->archivo);
    orden_.erase(it);
}

void CacheComprimidos::recortar() {
    while (bytes_ > limite_ && !orden_.empty()) quitar(std::prev(orden_.end()));
}

void CacheComprimidos::limitar(size_t limite) {
    limite_ = limite;
    recortar();
}

const std::string* CacheComprimidos::buscar(const Version& v, Codificacion c) {
    auto it = indice_.find(Archivo{v.dispositivo, v.inodo, c});
    if (it == indice_.end()) return nullptr;
    const Version& tiene = it->second->version;
    if (tiene.largo != v.largo || tiene.mtime_ns != v.mtime_ns) {
        // The file changed: its old body is of no use to anyone.
        quitar(it->second);
        return nullptr;
    }
    orden_.splice(orden_.begin(), orden_, it->second);
    return &orden_.front().cuerpo;
}

void CacheComprimidos::guardar(const Version& v, Codificacion c, std::string cuerpo) try {
    Archivo a{v.dispositivo, v.inodo, c};
    auto it = indice_.find(a);
    if (it != indice_.end()) quitar(it->second);
    if (limite_ == 0 || cuerpo.size() > limite_) return;
    orden_.push_front(Entrada{a, v, std::move(cuerpo)});
    try {
        indice_.emplace(a, orden_.begin());
    } catch (const std::bad_alloc&) {
        orden_.pop_front();
        return;
    }
    bytes_ += orden_.front().cuerpo.size();
    recortar();
} catch (const std::bad_alloc&) {
    // Not kept: the next answer compresses anew.
}

}  // namespace zs
