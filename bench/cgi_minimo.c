/* The smallest useful CGI program: one header line and a short body. */
#include <unistd.h>

int main(void) {
    static const char salida[] = "Content-Type: text/plain\r\n\r\nhola";
    return write(1, salida, sizeof salida - 1) == (ssize_t)(sizeof salida - 1) ? 0 : 1;
}
