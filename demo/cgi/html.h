/* Small helpers shared by the demo CGI programs. */
#ifndef DEMO_HTML_H
#define DEMO_HTML_H

#include <stdio.h>

/* Writes `texto` with the five HTML special characters escaped. */
static void html_escapado(FILE* f, const char* texto) {
    for (; *texto != '\0'; ++texto) {
        switch (*texto) {
            case '<': fputs("&lt;", f); break;
            case '>': fputs("&gt;", f); break;
            case '&': fputs("&amp;", f); break;
            case '"': fputs("&quot;", f); break;
            case '\'': fputs("&#39;", f); break;
            default: fputc(*texto, f);
        }
    }
}

#endif
