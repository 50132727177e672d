/* mensaje.cgi: the POST form of the demo site.  Reads the fields asunto and
 * texto from the request body and shows what arrived. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "html.h"
#include "util.h"

int main(void) {
    const char* cl = getenv("CONTENT_LENGTH");
    long largo = cl != NULL ? atol(cl) : 0;
    if (largo < 0 || largo > 16L * 1024 * 1024) largo = 0;
    char* entrada = calloc((size_t)largo + 1, 1);
    char* texto = calloc((size_t)largo + 1, 1);
    char asunto[256] = "";
    if (entrada == NULL || texto == NULL) return 1;
    cgi_obtenercgi(entrada, (int)largo + 1);
    cgi_extraer(asunto, sizeof asunto, "asunto", entrada);
    cgi_extraer(texto, (int)largo + 1, "texto", entrada);

    size_t n = strlen(texto);
    /* A long text is summed up, so the page stays small. */
    size_t muestra = n > 200 ? 200 : n;
    char* corto = strndup(texto, muestra);
    printf("Content-Type: text/html; charset=utf-8\r\n\r\n"
           "<!DOCTYPE html><html lang=\"es\"><head><meta charset=\"utf-8\"><title>Mensaje</title>"
           "<link rel=\"stylesheet\" href=\"/estilo.css\"></head><body><h1>Mensaje recibido</h1>"
           "<p>Cuerpo: <span id=\"bytes\">%ld</span> bytes</p><p>Asunto: <span id=\"asunto\">",
           largo);
    html_escapado(stdout, asunto);
    printf("</span></p><p>Texto (<span id=\"largo\">%zu</span> caracteres): <span id=\"texto\">", n);
    html_escapado(stdout, corto != NULL ? corto : "");
    printf("%s</span></p><p><a href=\"/\">Volver</a></p></body></html>\n", n > muestra ? "..." : "");
    fflush(stdout);
    free(corto);
    free(texto);
    free(entrada);
    return 0;
}
