/* A test application module.  It checks that the host hands back the buffer
 * and size app_ini gave, counts its requests, and writes a mark at app_fin so
 * a test can see the module was ended.  "?estado=N" answers with status N,
 * its body still set, as a careless module would. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "util.h"

struct estado {
    long solicitudes;
    char marca[512];
};

void* app_ini(clave_valor* pserver, clave_valor* papp, long* largo) {
    (void)pserver;
    struct estado* e = calloc(1, sizeof *e);
    if (e == NULL) return NULL;
    const char* marca = util_buscar(papp, "marca");
    if (marca != NULL) snprintf(e->marca, sizeof e->marca, "%s", marca);
    *largo = (long)sizeof *e;
    return e;
}

void app_get(void* buffer, long* largo, clave_valor* pserver, clave_valor* papp, peticion* pet, respuesta* ret) {
    (void)pserver;
    (void)papp;
    struct estado* e = buffer;
    char texto[1024];
    int n;
    if (e == NULL || *largo != (long)sizeof *e) {
        n = snprintf(texto, sizeof texto, "buffer perdido\n");
    } else {
        e->solicitudes++;
        n = snprintf(texto, sizeof texto, "prueba %ld %s %s largo=%ld\n", e->solicitudes, pet->metodo, pet->recurso,
                     pet->largo);
    }
    ret->cuerpo = malloc((size_t)n);
    if (ret->cuerpo == NULL) return;
    memcpy(ret->cuerpo, texto, (size_t)n);
    ret->largo = n;
    util_agregar_content(ret->cabecera, n);
    util_agregar(ret->cabecera, "Content-Type", "text/plain");
    const char* estado = strstr(pet->recurso, "?estado=");
    if (estado != NULL) {
        ret->estado = atoi(estado + 8);
        snprintf(ret->mensaje, sizeof ret->mensaje, "Prueba");
    }
}

void app_fin(void* buffer, long* largo) {
    struct estado* e = buffer;
    if (e == NULL) return;
    if (e->marca[0] != '\0') {
        FILE* f = fopen(e->marca, "w");
        if (f != NULL) {
            fprintf(f, "fin %ld %ld\n", e->solicitudes, *largo);
            fclose(f);
        }
    }
    free(e);
}
