/* saludo.cgi: the GET form of the demo site.  Reads the fields nombre and
 * color from the query and greets the visitor. */
#include <stdio.h>
#include <string.h>

#include "html.h"
#include "util.h"

int main(void) {
    char entrada[4096] = "";
    char nombre[128] = "mundo";
    char color[32] = "";
    cgi_obtenercgi(entrada, sizeof entrada);
    cgi_extraer(nombre, sizeof nombre, "nombre", entrada);
    cgi_extraer(color, sizeof color, "color", entrada);

    /* The server reads the output until a short read: build it whole, then
     * write it in one go. */
    static char pagina[16384];
    FILE* f = fmemopen(pagina, sizeof pagina, "w");
    if (f == NULL) return 1;
    fputs("Content-Type: text/html; charset=utf-8\r\n\r\n", f);
    fputs("<!DOCTYPE html><html lang=\"es\"><head><meta charset=\"utf-8\"><title>Saludo</title>"
          "<link rel=\"stylesheet\" href=\"/estilo.css\"></head><body><h1 id=\"saludo\">Hola, ", f);
    html_escapado(f, nombre);
    fputs("!</h1>", f);
    if (color[0] != '\0') {
        fputs("<p id=\"color\">Color preferido: ", f);
        html_escapado(f, color);
        fputs("</p>", f);
    }
    fputs("<p><a href=\"/\">Volver</a></p></body></html>\n", f);
    long largo = ftell(f);
    fclose(f);
    fwrite(pagina, 1, (size_t)largo, stdout);
    return 0;
}
