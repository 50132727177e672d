// Replaces the global operator new of the test program, so that a test can
// make every C++ allocation fail (std::bad_alloc) for the length of one call
// into the library.  Include it from one file per test program only.
#pragma once

#include <cstdlib>
#include <new>

namespace sin_memoria {
inline bool falla = false;
}

void* operator new(std::size_t n) {
    void* p = sin_memoria::falla ? nullptr : std::malloc(n != 0 ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
// The pair is malloc and free by design; GCC cannot see that through new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

// While one lives, operator new throws.  Keep its scope to the library call:
// test assertions allocate too.
struct SinMemoria {
    SinMemoria() { sin_memoria::falla = true; }
    ~SinMemoria() { sin_memoria::falla = false; }
    SinMemoria(const SinMemoria&) = delete;
    SinMemoria& operator=(const SinMemoria&) = delete;
};
