/* The public header used from C: records made through the exported calls
 * and released with the util_borrar* calls and plain free(), so a C++-only
 * construct in the header or an allocator mismatch fails the build or the
 * sanitizers.  It also checks the default answer byte count on a pipe. */
#define _GNU_SOURCE /* memmem */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "util.h"

static int fallos = 0;

#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            fallos++;                                                 \
        }                                                             \
    } while (0)

int main(void) {
    clave_valor* param = util_nuevo();
    util_agregar(param, "server.pagina", "./index.html");
    util_agregar(param, "server.cgi.extension", ".cgi");
    util_agregar(param, "server.directorio.cgi", "./cgi-bin");

    char texto[] = "GET /index.html HTTP/1.1\r\nHost: a\r\nAccept: b\r\n\r\n";
    peticion* pet = util_peticion(texto, param);
    CHECK(strcmp(pet->metodo, "GET") == 0);
    CHECK(strcmp(pet->recurso_fisico, "./index.html") == 0);
    CHECK(strcmp(util_buscar(pet->cabecera, "Accept"), "b") == 0);

    respuesta* res = util_respuesta();
    int fds[2];
    CHECK(pipe(fds) == 0);
    util_enviar_respuesta(fds[1], res);
    fflush(stdout);
    close(fds[1]);
    char wire[512];
    ssize_t total = 0, n;
    while ((n = read(fds[0], wire + total, sizeof wire - (size_t)total)) > 0) total += n;
    close(fds[0]);
    CHECK(total == 107);
    CHECK(memcmp(wire, "HTTP/1.1 200 OK\r\nDate: ", 23) == 0);

    /* The same answer for a kept connection: no Connection line at all. */
    CHECK(pipe(fds) == 0);
    CHECK(util_enviar_respuesta_conexion(fds[1], res, -1, 0, NULL) == 107 - 19);
    fflush(stdout);
    close(fds[1]);
    total = 0;
    while ((n = read(fds[0], wire + total, sizeof wire - (size_t)total)) > 0) total += n;
    close(fds[0]);
    CHECK(total == 107 - 19 && memmem(wire, (size_t)total, "Connection", 10) == NULL);

    /* The same bytes composed into memory. */
    char compuesto[512];
    CHECK(util_componer_respuesta(fds[1], res, 1, NULL, compuesto, sizeof compuesto) == 107 - 19);
    CHECK(memcmp(compuesto, wire, 107 - 19) == 0);
    CHECK(util_componer_respuesta(fds[1], res, 0, NULL, compuesto, 10) == 107);

    util_borrar_pet(pet);
    free(pet);
    util_borrar_res(res);
    free(res);

    /* Each stored text is a block of its own: a caller may free one and put
     * its own strdup copy in its place, in a list it made or in a request's
     * header list, and the list frees that copy later. */
    clave_valor* lista = util_nuevo();
    util_agregar(lista, "a", "1");
    util_agregar(lista, "b", "2");
    util_agregar(lista, "c", "3");
    free(lista->valor); /* the head */
    lista->valor = strdup("tres");
    free(lista->siguiente->clave); /* the middle */
    lista->siguiente->clave = strdup("be");
    free(lista->siguiente->siguiente->valor); /* the last */
    lista->siguiente->siguiente->valor = strdup("uno");
    CHECK(strcmp(util_buscar(lista, "c"), "tres") == 0);
    CHECK(strcmp(util_buscar(lista, "be"), "2") == 0);
    util_agregar(lista, "d", "4"); /* the replaced texts move to a new node */
    free(lista->clave);
    lista->clave = strdup("de");
    util_borrar_clave(lista, "be");
    util_borrar_clave(lista, "de");
    CHECK(strcmp(util_buscar(lista, "c"), "tres") == 0);
    util_borrar_clave(lista, "a");
    CHECK(util_buscar(lista, "a") == NULL);
    free(lista->clave);
    lista->clave = strdup("ce");
    free(lista->valor);
    lista->valor = strdup("otro");
    util_borrar(lista);

    char pedido[] = "GET / HTTP/1.1\r\nHost: a\r\nAccept: b\r\n\r\n";
    pet = util_peticion(pedido, param);
    for (clave_valor* n = pet->cabecera; n != NULL && n->clave != NULL; n = n->siguiente) {
        free(n->valor);
        n->valor = strdup("x");
    }
    CHECK(strcmp(util_buscar(pet->cabecera, "Host"), "x") == 0);
    util_borrar_pet(pet);
    free(pet);

    /* The host's view of the connection is a plain record too. */
    conexion con = {"192.0.2.1", 40000, "ejemplo", 0, 0};
    char otro[] = "PUT /x HTTP/1.1\r\n\r\n";
    pet = util_peticion(otro, param);
    res = util_respuesta();
    util_procesar_conexion(-1, param, NULL, pet, res, &con);
    CHECK(res->estado == 400);
    util_borrar_pet(pet);
    free(pet);
    util_borrar_res(res);
    free(res);

    /* A body left in its file: no descriptor for what is not a file. */
    int archivo = 7;
    pet = util_peticion(otro, param);
    res = util_respuesta();
    util_procesar_archivo(-1, param, NULL, pet, res, &con, 0, &archivo);
    CHECK(archivo == -1 && res->estado == 400);
    CHECK(util_camino(param, pet) == UTIL_CAMINO_ARCHIVO && util_camino(param, NULL) == UTIL_CAMINO_ERRONEO);
    CHECK(pipe(fds) == 0);
    long escritos = util_enviar_respuesta_archivo(fds[1], res, archivo, 0);
    fflush(stdout);
    close(fds[1]);
    close(fds[0]);
    CHECK(escritos > 0);
    util_soltar_archivo(archivo);
    util_borrar_pet(pet);
    free(pet);
    util_borrar_res(res);
    free(res);
    util_borrar(param);

    return fallos == 0 ? 0 : 1;
}
