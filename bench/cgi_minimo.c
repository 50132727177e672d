/* The smallest useful CGI program: one header line and a short body, or,
 * with QUERY_STRING "n=<bytes>", a body of that many bytes. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int escribir(const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(1, p, n);
        if (w <= 0) return 1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

int main(void) {
    static const char cabecera[] = "Content-Type: text/plain\r\n\r\n";
    const char* q = getenv("QUERY_STRING");
    if (q == NULL || strncmp(q, "n=", 2) != 0) {
        static const char salida[] = "Content-Type: text/plain\r\n\r\nhola";
        return escribir(salida, sizeof salida - 1);
    }
    size_t n = strtoul(q + 2, NULL, 10);
    static char bloque[65536];
    memset(bloque, 'b', sizeof bloque);
    if (escribir(cabecera, sizeof cabecera - 1)) return 1;
    while (n > 0) {
        size_t k = n < sizeof bloque ? n : sizeof bloque;
        if (escribir(bloque, k)) return 1;
        n -= k;
    }
    return 0;
}
