// Admission: the memory budget and its shares, connections per address and
// the module rate buckets.
#include "admision.h"
#include "compartida.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>

namespace zs {

// Decides whether a connection, an answer, a body or a rate-limited request may go on, and keeps
// the counts those decisions rest on. admitir or admitir_flujo binds a Cuenta to its address's
// entry in ad.clientes; the memory and in-course functions follow that quien pointer without a
// null check, so the binding must come first, and despedir ends it. With ad.compartida set,
// places, connections per address and rate tokens are decided through it, while the memory totals
// stay in Admision.
Cupos cupos_de(const Ajustes& a) {
    return {a.max_conexiones, a.max_memoria, a.max_memoria_ip, a.max_conexiones_ip, a.limite_modulos};
}

namespace {

int64_t nanosegundos(Reloj::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

bool hay_plaza(const Admision& ad, size_t propias) {
    if (ad.compartida != nullptr) return zs::hay_plaza(ad.compartida, ad.cupos.max_conexiones);
    return propias < static_cast<size_t>(ad.cupos.max_conexiones);
}

// Without the shared table nothing is recorded here: propias is the caller's own count, and the
// caller must raise it.
bool tomar_plaza(Admision& ad, size_t propias) {
    if (ad.compartida != nullptr) return zs::tomar_plaza(ad.compartida, ad.red, ad.cupos.max_conexiones);
    return propias < static_cast<size_t>(ad.cupos.max_conexiones);
}

void dejar_plaza(Admision& ad) {
    if (ad.compartida != nullptr) zs::dejar_plaza(ad.compartida, ad.red);
}

// A refusal leaves cuenta untouched and adds no entry to clientes. With a limit of 8, an address
// that already holds 8 connections is refused its ninth.
Admitida admitir(Admision& ad, std::string clave, uint64_t id, Cuenta* cuenta, bool sin_tope) {
    if (ad.compartida != nullptr) {
        switch (sumar_conexion(ad.compartida, clave, ad.red, sin_tope ? -1 : ad.cupos.max_conexiones_ip)) {
            case Alta::hecha: break;
            case Alta::por_tope: return Admitida::por_direccion;
            case Alta::sin_sitio: return Admitida::sin_sitio;
        }
    } else {
        auto suyas = ad.clientes.find(clave);
        if (!sin_tope && suyas != ad.clientes.end() && suyas->second.conexiones >= ad.cupos.max_conexiones_ip)
            return Admitida::por_direccion;
    }
    cuenta->id = id;
    // The account keeps the entry's address, so clientes must not move its elements when other
    // keys are added.
    cuenta->quien = &ad.clientes[clave];
    ++cuenta->quien->conexiones;
    cuenta->clave = std::move(clave);
    return Admitida::si;
}

// A flow is counted apart from connections, so it takes nothing from the address's connection
// limit. The flujo mark tells despedir which counter to lower.
void admitir_flujo(Admision& ad, const Cuenta& de, uint64_t id, Cuenta* cuenta) {
    cuenta->id = id;
    cuenta->clave = de.clave;
    cuenta->quien = &ad.clientes[de.clave];
    ++cuenta->quien->flujos;
    cuenta->flujo = true;
}

// Bytes still held are not given back here. Bring the account to zero with retener and take it out
// with fuera_de_curso first, or the totals and the in-course set keep traces of it.
void despedir(Admision& ad, const Cuenta& cuenta) {
    if (cuenta.plaza) dejar_plaza(ad);
    if (ad.compartida != nullptr && cuenta.quien != nullptr && !cuenta.flujo)
        restar_conexion(ad.compartida, cuenta.clave, ad.red);
    auto it = ad.clientes.find(cuenta.clave);
    if (it == ad.clientes.end()) return;
    --(cuenta.flujo ? it->second.flujos : it->second.conexiones);
    // The entry must outlive its last connection and its last flow, since each of their accounts
    // points to it.
    if (it->second.conexiones <= 0 && it->second.flujos <= 0) ad.clientes.erase(it);
}

// The sizes are the account's new totals, not increments. An address weighs on the global sums by
// at most tope: with tope 100, an account going from 30 to 70 lifts its address from 80 to 120,
// and ad.memoria grows by only 20.
void retener(Admision& ad, Cuenta& k, size_t respuesta, size_t cuerpo) {
    Cliente& q = *k.quien;
    const size_t tope = ad.cupos.max_memoria_ip;
    ad.memoria -= std::min(q.respuestas, tope);
    ad.ocupada -= std::min(q.respuestas + q.cuerpos, tope);
    q.respuestas = q.respuestas - k.respuesta + respuesta;
    q.cuerpos = q.cuerpos - k.cuerpo + cuerpo;
    k.respuesta = respuesta;
    k.cuerpo = cuerpo;
    ad.memoria += std::min(q.respuestas, tope);
    ad.ocupada += std::min(q.respuestas + q.cuerpos, tope);
}

// Needed after max_memoria_ip changes, because retener subtracts shares cut at the current limit
// and the sums were built with the earlier one.
void recontar(Admision& ad) {
    ad.memoria = ad.ocupada = 0;
    for (const auto& [clave, q] : ad.clientes) {
        ad.memoria += std::min(q.respuestas, ad.cupos.max_memoria_ip);
        ad.ocupada += std::min(q.respuestas + q.cuerpos, ad.cupos.max_memoria_ip);
    }
}

void en_curso(Admision& ad, Cuenta& k) {
    k.en_curso = true;
    ad.en_curso.insert(k.id);
    k.quien->en_curso.insert(k.id);
}

void fuera_de_curso(Admision& ad, Cuenta& k) {
    if (!k.en_curso) return;
    ad.en_curso.erase(k.id);
    k.quien->en_curso.erase(k.id);
    k.en_curso = false;
}

// Only bytes already held are compared, so the answer let in may itself carry the total past the
// limit.
bool memoria_libre(const Admision& ad, const Cuenta& k) {
    return ad.memoria < ad.cupos.max_memoria && k.quien->respuestas < ad.cupos.max_memoria_ip;
}

bool cabe_cuerpo(const Admision& ad, const Cuenta& k) {
    return ad.ocupada < ad.cupos.max_memoria && k.quien->respuestas + k.quien->cuerpos < ad.cupos.max_memoria_ip;
}

// The first in-course id of an address may pass the address limit, and the first of all may pass
// both, so one body can always advance and release memory. The account must be in course, as
// begin() of an empty set cannot be read.
bool sigue_cuerpo(const Admision& ad, const Cuenta& k) {
    const Cliente& q = *k.quien;
    if (ad.ocupada < ad.cupos.max_memoria &&
        (q.respuestas + q.cuerpos < ad.cupos.max_memoria_ip || *q.en_curso.begin() == k.id))
        return true;
    return *ad.en_curso.begin() == k.id;
}

bool cabe_en_limite(Admision& ad, const std::string& clave, Reloj::time_point ahora) {
    const double tasa = ad.cupos.limite_modulos;
    if (tasa <= 0) return true;
    if (ad.compartida != nullptr) return tomar_ficha(ad.compartida, clave, tasa, nanosegundos(ahora));
    auto [it, nueva] = ad.cubetas.try_emplace(clave, Cubeta{tasa, ahora});
    Cubeta& c = it->second;
    if (!nueva) {
        std::chrono::duration<double> pasado = ahora - c.cuando;
        // The bucket holds at most one second's worth of tokens. At a rate of 5, 0.5 tokens become
        // 1.5 after 0.2 seconds; one is spent and 0.5 remain.
        c.fichas = std::min(tasa, c.fichas + pasado.count() * tasa);
        c.cuando = ahora;
    }
    if (c.fichas < 1) return false;
    c.fichas -= 1;
    return true;
}

// A full bucket is the same as none; dropping those keeps the table small.
void barrer_cubetas(Admision& ad, Reloj::time_point ahora) {
    if (ad.compartida != nullptr && ad.cupos.limite_modulos > 0 && ahora - ad.barrido_cubetas >= std::chrono::seconds(10)) {
        ad.barrido_cubetas = ahora;
        barrer_fichas(ad.compartida, ad.cupos.limite_modulos, nanosegundos(ahora));
        return;
    }
    if (ad.cubetas.empty() || ahora - ad.barrido_cubetas < std::chrono::seconds(10)) return;
    ad.barrido_cubetas = ahora;
    const double tasa = ad.cupos.limite_modulos;
    std::erase_if(ad.cubetas, [&](const auto& par) {
        std::chrono::duration<double> pasado = ahora - par.second.cuando;
        // At a rate of 5, a bucket left with 2 tokens reaches 7 after a second and goes; the
        // address's next request starts a full one, with the same result.
        return par.second.fichas + pasado.count() * tasa >= tasa;
    });
}

namespace {

// Dotted decimal by hand: every connection needs it, and inet_ntop formats
// each byte with sprintf.
std::string texto_ipv4(const in_addr& a) {
    // s_addr is in network order, so its bytes in memory are already in written order on any
    // machine.
    const auto* b = reinterpret_cast<const unsigned char*>(&a.s_addr);
    char texto[16];
    size_t n = 0;
    for (int i = 0; i < 4; ++i) {
        unsigned v = b[i];
        if (v >= 100) texto[n++] = static_cast<char>('0' + v / 100);
        // Testing v rather than the digit keeps an inner zero: 203 gives 20 % 10 = 0 and is
        // written in full.
        if (v >= 10) texto[n++] = static_cast<char>('0' + v / 10 % 10);
        texto[n++] = static_cast<char>('0' + v % 10);
        if (i < 3) texto[n++] = '.';
    }
    return std::string(texto, n);
}

}  // namespace

std::string clave_de_cliente(const sockaddr_storage& d, const std::string& texto) {
    if (d.ss_family != AF_INET6) return texto;
    in6_addr a = reinterpret_cast<const sockaddr_in6&>(d).sin6_addr;
    // An IPv4 client of a dual-stack socket is its own address.
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        in_addr v4;
        memcpy(&v4, a.s6_addr + 12, sizeof v4);
        return texto_ipv4(v4);
    }
    // Clearing the low 64 bits gives all addresses of one /64 the same key, so changing the host
    // part wins no fresh limits.
    memset(a.s6_addr + 8, 0, 8);
    char red[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a, red, sizeof red);
    return std::string(red) + "/64";
}

std::string texto_cliente(const sockaddr_storage& d) {
    // The dash stays as the answer for any family other than IPv4 and IPv6.
    char texto[INET6_ADDRSTRLEN] = "-";
    if (d.ss_family == AF_INET)
        return texto_ipv4(reinterpret_cast<const sockaddr_in&>(d).sin_addr);
    if (d.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(d).sin6_addr, texto, sizeof texto);
    return texto;
}

}  // namespace zs
