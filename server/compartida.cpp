// The loops' shared figures: an open-addressing table of client addresses
// in shared anonymous memory, under one process-shared mutex.  The mutex is
// robust: a loop killed while it holds it does not stop the others.
#include "compartida.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <vector>

namespace zs {

namespace {

constexpr size_t kLargoClave = 64;  // an IPv6 /64 in text is 49 bytes with its zero

struct Entrada {
    char clave[kLargoClave];        // empty: a free slot
    int32_t conexiones[kMaxRedes];  // by loop
    int32_t total;
    double fichas;
    int64_t cuando;                 // last module request; 0: the bucket is full
};

}  // namespace

struct Compartida {
    pthread_mutex_t cerrojo;
    // Places of the server's connections held by each loop, changed by that
    // loop alone but for its end (olvidar_red); taken under the lock, so the
    // sum never passes the limit, and given back without it.  One counter a
    // change: a loop killed halfway leaves no place counted twice.
    int32_t plazas[kMaxRedes];
    size_t capacidad;               // a power of two
    size_t usadas;
    size_t bytes;                   // of the whole mapping
    Entrada entradas[];
};

namespace {

class Cerrado {
public:
    explicit Cerrado(Compartida* c) : c_(c) {
        // The previous holder died: its update may be half done, which
        // costs one address a wrong count at worst.
        if (pthread_mutex_lock(&c_->cerrojo) == EOWNERDEAD) pthread_mutex_consistent(&c_->cerrojo);
    }
    ~Cerrado() { pthread_mutex_unlock(&c_->cerrojo); }
    Cerrado(const Cerrado&) = delete;
    Cerrado& operator=(const Cerrado&) = delete;

private:
    Compartida* c_;
};

size_t inicio_de(const Compartida* c, std::string_view clave) {
    return std::hash<std::string_view>{}(clave) & (c->capacidad - 1);
}

// The slot of `clave`, or the free slot where it would go.
size_t buscar(const Compartida* c, std::string_view clave) {
    size_t i = inicio_de(c, clave);
    while (c->entradas[i].clave[0] != '\0' && clave != c->entradas[i].clave) i = (i + 1) & (c->capacidad - 1);
    return i;
}

void reclamar(Compartida* c);

// Past three quarters full, probing grows long: a new address first takes
// the room of those holding no connection.  Null when there is still none
// (or the key cannot be kept).
Entrada* tomar(Compartida* c, std::string_view clave) {
    if (clave.empty() || clave.size() >= kLargoClave) return nullptr;
    size_t i = buscar(c, clave);
    if (c->entradas[i].clave[0] != '\0') return &c->entradas[i];
    auto llena = [c] { return 4 * (c->usadas + 1) > 3 * c->capacidad; };
    if (llena()) {
        reclamar(c);
        if (llena()) return nullptr;
        i = buscar(c, clave);  // reclaiming moves entries
    }
    Entrada& e = c->entradas[i];
    memset(&e, 0, sizeof e);
    memcpy(e.clave, clave.data(), clave.size());
    ++c->usadas;
    return &e;
}

// Frees slot `i` and moves back the entries after it that probing would no
// longer reach.
void quitar(Compartida* c, size_t i) {
    const size_t mascara = c->capacidad - 1;
    Entrada* t = c->entradas;
    t[i].clave[0] = '\0';
    --c->usadas;
    for (size_t j = (i + 1) & mascara; t[j].clave[0] != '\0'; j = (j + 1) & mascara) {
        size_t k = inicio_de(c, t[j].clave);
        bool en_su_sitio = i <= j ? (i < k && k <= j) : (i < k || k <= j);
        if (en_su_sitio) continue;
        t[i] = t[j];
        t[j].clave[0] = '\0';
        i = j;
    }
}

bool vacia(const Entrada& e) { return e.total <= 0 && e.cuando == 0; }

// The entries that hold no connection go, least recently used first, until
// the table is half full: the next sweep is a quarter of the table's new
// addresses away.  A forgotten bucket is full again, which gives an address
// no more than another address of the same client would have.
void reclamar(Compartida* c) {
    std::vector<int64_t> cuandos;
    for (size_t i = 0; i < c->capacidad; ++i) {
        const Entrada& e = c->entradas[i];
        if (e.clave[0] != '\0' && e.total <= 0) cuandos.push_back(e.cuando);
    }
    const size_t mitad = c->capacidad / 2;
    const size_t n = std::min(cuandos.size(), c->usadas > mitad ? c->usadas - mitad : 0);
    if (n == 0) return;
    std::nth_element(cuandos.begin(), cuandos.begin() + static_cast<std::ptrdiff_t>(n - 1), cuandos.end());
    const int64_t umbral = cuandos[n - 1];
    size_t quitadas = 0;
    for (size_t i = 0; i < c->capacidad && quitadas < n;) {
        Entrada& e = c->entradas[i];
        if (e.clave[0] != '\0' && e.total <= 0 && e.cuando <= umbral) {
            quitar(c, i);  // the slot may now hold an entry moved back: looked at again
            ++quitadas;
            continue;
        }
        ++i;
    }
}

int32_t plazas_de(Compartida* c, int red) {
    return std::atomic_ref<int32_t>(c->plazas[red]).load(std::memory_order_relaxed);
}

int64_t plazas_tomadas(Compartida* c) {
    int64_t total = 0;
    for (int red = 0; red < kMaxRedes; ++red) total += plazas_de(c, red);
    return total;
}

double rellenada(const Entrada& e, double tasa, int64_t ahora) {
    if (e.cuando == 0) return tasa;
    double pasado = static_cast<double>(ahora - e.cuando) / 1e9;
    return std::min(tasa, e.fichas + std::max(0.0, pasado) * tasa);
}

}  // namespace

Compartida* crear_compartida(size_t direcciones) {
    size_t capacidad = std::bit_ceil(std::max<size_t>(direcciones, 64));
    size_t bytes = sizeof(Compartida) + capacidad * sizeof(Entrada);
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    auto* c = static_cast<Compartida*>(p);
    c->capacidad = capacidad;
    c->usadas = 0;
    c->bytes = bytes;
    pthread_mutexattr_t atributos;
    pthread_mutexattr_init(&atributos);
    pthread_mutexattr_setpshared(&atributos, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&atributos, PTHREAD_MUTEX_ROBUST);
    int r = pthread_mutex_init(&c->cerrojo, &atributos);
    pthread_mutexattr_destroy(&atributos);
    if (r != 0) {
        munmap(p, bytes);
        errno = r;
        return nullptr;
    }
    return c;
}

void destruir_compartida(Compartida* c) {
    if (c == nullptr) return;
    pthread_mutex_destroy(&c->cerrojo);
    munmap(c, c->bytes);
}

bool tomar_plaza(Compartida* c, int red, int tope) {
    Cerrado cerrado(c);
    if (plazas_tomadas(c) >= tope) return false;
    std::atomic_ref<int32_t>(c->plazas[red]).fetch_add(1, std::memory_order_relaxed);
    return true;
}

void dejar_plaza(Compartida* c, int red) {
    std::atomic_ref<int32_t>(c->plazas[red]).fetch_sub(1, std::memory_order_relaxed);
}

bool hay_plaza(Compartida* c, int tope) { return plazas_tomadas(c) < tope; }

Alta sumar_conexion(Compartida* c, std::string_view clave, int red, int tope) {
    Cerrado cerrado(c);
    Entrada* e = tomar(c, clave);
    if (e == nullptr) return Alta::sin_sitio;
    if (tope >= 0 && e->total >= tope) {
        if (vacia(*e)) quitar(c, static_cast<size_t>(e - c->entradas));
        return Alta::por_tope;
    }
    ++e->conexiones[red];
    ++e->total;
    return Alta::hecha;
}

void restar_conexion(Compartida* c, std::string_view clave, int red) {
    Cerrado cerrado(c);
    size_t i = buscar(c, clave);
    Entrada& e = c->entradas[i];
    if (e.clave[0] == '\0' || e.conexiones[red] <= 0) return;
    --e.conexiones[red];
    --e.total;
    if (vacia(e)) quitar(c, i);
}

void olvidar_red(Compartida* c, int red) {
    Cerrado cerrado(c);
    std::atomic_ref<int32_t>(c->plazas[red]).store(0, std::memory_order_relaxed);
    for (size_t i = 0; i < c->capacidad;) {
        Entrada& e = c->entradas[i];
        if (e.clave[0] != '\0' && e.conexiones[red] > 0) {
            e.total -= e.conexiones[red];
            e.conexiones[red] = 0;
            // The slot may now hold an entry moved back: looked at again.
            if (vacia(e)) {
                quitar(c, i);
                continue;
            }
        }
        ++i;
    }
}

bool tomar_ficha(Compartida* c, std::string_view clave, double tasa, int64_t ahora) {
    Cerrado cerrado(c);
    Entrada* e = tomar(c, clave);
    if (e == nullptr) return false;
    e->fichas = rellenada(*e, tasa, ahora);
    e->cuando = ahora;
    if (e->fichas < 1) return false;
    e->fichas -= 1;
    return true;
}

void barrer_fichas(Compartida* c, double tasa, int64_t ahora) {
    Cerrado cerrado(c);
    // A sweep reads the whole table: only worth it once it fills.
    if (2 * c->usadas < c->capacidad) return;
    for (size_t i = 0; i < c->capacidad;) {
        Entrada& e = c->entradas[i];
        if (e.clave[0] != '\0' && e.cuando != 0 && rellenada(e, tasa, ahora) >= tasa) {
            e.cuando = 0;
            if (vacia(e)) {
                quitar(c, i);
                continue;
            }
        }
        ++i;
    }
}

}  // namespace zs
