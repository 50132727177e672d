// The loops' shared figures: an open-addressing table of client addresses
// in shared anonymous memory, under one process-shared mutex.  The mutex is
// robust: a loop killed while it holds it does not stop the others.
#include "compartida.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <pthread.h>
#include <sys/mman.h>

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

// Null when the address is new and the table is three quarters full: past
// that, probing grows long.
Entrada* tomar(Compartida* c, std::string_view clave) {
    if (clave.empty() || clave.size() >= kLargoClave) return nullptr;
    Entrada& e = c->entradas[buscar(c, clave)];
    if (e.clave[0] != '\0') return &e;
    if (4 * (c->usadas + 1) > 3 * c->capacidad) return nullptr;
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

bool sumar_conexion(Compartida* c, std::string_view clave, int red, int tope) {
    Cerrado cerrado(c);
    Entrada* e = tomar(c, clave);
    if (e == nullptr) return false;
    if (tope >= 0 && e->total >= tope) {
        if (vacia(*e)) quitar(c, static_cast<size_t>(e - c->entradas));
        return false;
    }
    ++e->conexiones[red];
    ++e->total;
    return true;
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
