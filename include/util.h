/*
 * zodere4: a small HTTP/1.1 web server library, with a login module and a
 * toolkit for CGI programs.  This is the one public header; it is plain C.
 *
 * Conventions
 * -----------
 * - Records (clave_valor, peticion, respuesta) are plain structures from the
 *   C library's allocator.  Whoever creates a record frees it with free();
 *   util_borrar_pet and util_borrar_res release what a record owns, never the
 *   record itself.  A list is released whole with util_borrar.
 * - Yes/no functions answer 1 or 0; on 0 the caller's destination is left
 *   untouched.  Functions with nothing to return give a null pointer.
 *   HTTP-level failures are the estado and mensaje of the response.
 * - A text destination passed with a size `largo` (bytes) receives at most
 *   largo - 1 characters and a terminating zero.  Only cgi_sesion takes the
 *   number of characters wanted instead.  Fixed text fields of the records
 *   hold at most their width minus one characters; longer input is cut.
 * - Lists are newest first and every lookup returns the first match, so of
 *   several pairs with one key the one added last wins.
 * - The library is single-threaded: one request at a time, from one thread.
 *   util_procesar blocks while a CGI program runs.
 * - Binary safety: util_peticion stops at the first zero byte of the request
 *   text; util_peticion_largo takes the text's length and keeps zero bytes of
 *   the body.  Bodies of respuesta are always `largo` bytes, zeros included.
 * - Diagnostics are trace lines on standard output.  Values of the headers
 *   Authorization, Proxy-Authorization, Cookie and Set-Cookie never appear in
 *   the trace: a fixed mask stands in their place.
 * - Running out of memory is not reported by the list and parser functions.
 */
#ifndef ZODERE4_UTIL_H
#define ZODERE4_UTIL_H

#if defined(__GNUC__)
#define ZODERE4_API __attribute__((visibility("default")))
#else
#define ZODERE4_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Key/value list
 * ------------------------------------------------------------------------ */

/* One node of a singly linked key/value list.  A list is the address of its
 * head node, which stays put from util_nuevo to util_borrar; an empty list is
 * a head whose clave is null. */
typedef struct clave_valor {
    char* clave;                    /* owned by the node, a block of its own (malloc); null only in an empty head */
    char* valor;                    /* owned by the node, a block of its own (malloc); null only in an empty head */
    struct clave_valor* siguiente;  /* owned by the list; null in the last node */
} clave_valor;

/* A new empty list (one zero-filled node).  Released with util_borrar. */
ZODERE4_API clave_valor* util_nuevo(void);
/* Frees every node with its texts.  A null list does nothing. */
ZODERE4_API void util_borrar(clave_valor* lista);
/* Adds copies of the pair in front.  Does nothing if any argument is null. */
ZODERE4_API void util_agregar(clave_valor* lista, const char* clave, const char* valor);
/* Replaces the first exact "Content-Length" pair by one holding `valor`. */
ZODERE4_API void util_agregar_content(clave_valor* lista, long valor);
/* Removes the first pair whose key equals `clave` exactly; the head stays. */
ZODERE4_API void util_borrar_clave(clave_valor* lista, const char* clave);
/* The stored value of the first pair with key `clave` (exact), or null.
 * The text belongs to the list; never free it. */
ZODERE4_API char* util_buscar(clave_valor* lista, const char* clave);
/* As util_buscar, comparing keys without regard to ASCII case. */
ZODERE4_API char* util_buscar_case(clave_valor* lista, const char* clave);
/* util_buscar, or `defecto` itself when that gives null. */
ZODERE4_API char* util_buscar_default(clave_valor* lista, const char* clave, char* defecto);
/* util_buscar_case, or `defecto` itself when that gives null. */
ZODERE4_API char* util_buscar_case_default(clave_valor* lista, const char* clave, char* defecto);
/* One trace line "clave [k]=[v]" per node, newest first. */
ZODERE4_API void util_listar(clave_valor* lista);

/* ------------------------------------------------------------------------
 * Request
 * ------------------------------------------------------------------------ */

typedef struct peticion {
    char metodo[32];           /* upper-cased method */
    char recurso[1024];        /* request target as sent, query included */
    char recurso_fisico[1024]; /* path served or run for it */
    char protocolo[16];        /* text before the '/', normally HTTP */
    char version[16];          /* text after the '/' */
    clave_valor* cabecera;     /* owned; never empty after parsing; released by util_borrar_pet */
    long largo;                /* declared body length; 0 without body */
    void* cuerpo;              /* owned; largo + 1 zero-filled bytes, or null */
} peticion;

/* Parses the zero-terminated request text into a new record, reading the
 * settings server.pagina, server.cgi.extension, server.directorio.cgi and
 * server.indice of `param`.  With server.indice (a file name without '/'),
 * a path that ends with '/' maps to that file in the folder; "/" still maps
 * to server.pagina.  Never fails.  The caller releases it with util_borrar_pet and then
 * free(). */
ZODERE4_API peticion* util_peticion(const char* buffer, clave_valor* param);
/* As util_peticion for a request text of `largo` bytes: the head is parsed
 * the same way (it ends at a zero byte too), the body is copied by length,
 * zero bytes included. */
ZODERE4_API peticion* util_peticion_largo(const char* buffer, long largo, clave_valor* param);
/* Releases the header list and the body; the record itself stays. */
ZODERE4_API void util_borrar_pet(peticion* p);
/* 1 when `str` ends with `suffix` (exact case), else 0; null gives 0. */
ZODERE4_API int util_termina_con(const char* str, const char* suffix);

/* ------------------------------------------------------------------------
 * Response
 * ------------------------------------------------------------------------ */

typedef struct respuesta {
    char protocolo[16];     /* "HTTP" */
    char version[16];       /* "1.1" */
    int estado;             /* status code, 200 by default */
    char mensaje[256];      /* reason phrase, "OK" by default */
    clave_valor* cabecera;  /* owned; released by util_borrar_res */
    long largo;             /* bytes of cuerpo to write */
    void* cuerpo;           /* owned (malloc); released by util_borrar_res; null: no body */
} respuesta;

/* A new record holding 200 OK with the headers Date, Connection, Server.
 * The caller releases it with util_borrar_res and then free(). */
ZODERE4_API respuesta* util_respuesta(void);
/* Writes status line, headers in list order, blank line and body on `sd`.
 * Short writes are continued and EINTR retried; a closed peer raises no
 * SIGPIPE.  Without memory for the head nothing is sent (one trace line).
 * The record is not changed; nothing is reported. */
ZODERE4_API void util_enviar_respuesta(int sd, respuesta* res);
/* util_enviar_respuesta with the body taken from the open file `archivo`:
 * res->largo bytes from offset `desde`, sent with sendfile, in place of
 * res->cuerpo.  The same bytes and trace when the file holds that body.
 * `archivo` -1: the body, if any, is res->cuerpo.  A non-blocking `sd`
 * that is full ends the call at once, and so does a file that ends early:
 * the caller sends the rest.  Returns the bytes written, head included, or
 * -1 when nothing was sent for want of memory for the head. */
ZODERE4_API long util_enviar_respuesta_archivo(int sd, respuesta* res, int archivo, long desde);
/* util_enviar_respuesta_archivo with the answer's Connection lines written
 * as one line "Connection: `conexion`" in the place of the first of them,
 * or left out when `conexion` is null: the same answer for a connection
 * that stays open ("keep-alive" for an HTTP/1.0 client, null for HTTP/1.1).
 * The record is not changed. */
ZODERE4_API long util_enviar_respuesta_conexion(int sd, respuesta* res, int archivo, long desde,
                                               const char* conexion);
/* The bytes util_enviar_respuesta writes for `res` (with `cambiar` 0), or
 * util_enviar_respuesta_conexion with `conexion` (with `cambiar` nonzero),
 * the body taken from res->cuerpo, stored into `destino` instead of being
 * written; the same trace, which names `sd` as the descriptor.  Returns the
 * answer's length; one longer than `cabida` is not stored and is traced as
 * a failed write (ENOBUFS).  -1 when memory for the head ran out (one trace
 * line).  The record is not changed. */
ZODERE4_API long util_componer_respuesta(int sd, respuesta* res, int cambiar, const char* conexion, char* destino,
                                        long cabida);
/* Releases the header list and the body; the record itself stays. */
ZODERE4_API void util_borrar_res(respuesta* r);
/* The current time as an HTTP date (29 characters) into `to`. */
ZODERE4_API void util_fecha_hora(char* to, int toLargo);
/* The modification time of `archivo` as an HTTP date; the current time when
 * the file's status cannot be read. */
ZODERE4_API void util_archivo_fhmodif(char* to, int toLargo, const char* archivo);

/* ------------------------------------------------------------------------
 * Static files and MIME table
 * ------------------------------------------------------------------------ */

/* Loads the regular file `archivo` (one leading '/' removed) whole as the
 * body of `res` with Content-Length, Last-Modified and Content-Type from
 * `mime`.  1 when loaded; 0 when not, and then the body is gone and nothing
 * else changed. */
ZODERE4_API int util_cargar_archivo(respuesta* res, clave_valor* mime, const char* archivo);
/* Answers 404 "Archivo no encontrado" with the page named by the setting
 * server.pagina.no.encontrada as body when it can be loaded. */
ZODERE4_API void util_cargar_archivo_noesta(clave_valor* param, clave_valor* mime, respuesta* res);
/* Adds one pair per line of the MIME table file "suffix TAB type" in front
 * of `to`.  A file that cannot be opened changes nothing. */
ZODERE4_API void util_cargar_mime(clave_valor* to, const char* archivo);
/* 1 when the file system has an entry of that name (links followed). */
ZODERE4_API int util_archivo_existe(const char* archivo);

/* ------------------------------------------------------------------------
 * Request processing
 * ------------------------------------------------------------------------ */

/* Fills `res` for a request no module took: static file, CGI program (GET
 * and POST), not-found answer, or 400 for other methods.  Besides the
 * settings of the request parser it reads server.puerto,
 * server.cgi.extension, server.pagina.no.encontrada, server.cgi.tiempo
 * (seconds, default 30, 0 for none) and server.cgi.max.salida (bytes,
 * default 64 MiB, at most 1 GiB).  A program that outlives the time limit
 * or writes more than the output limit is killed with its process group and
 * answered 504 or 502, without body.  The whole output of a program becomes
 * the body, zero bytes included.  With server.indice, a folder named
 * without its final '/' is answered 301 "Moved Permanently" with Location
 * (the target with '/' after its path) and Content-Length 0; a folder
 * without its index gets the not-found answer.  `sd` is not used. */
ZODERE4_API void util_procesar(int sd, clave_valor* param, clave_valor* mime, peticion* pet, respuesta* res);

/* What the host knows of the connection a request came on.  Only the host
 * can tell it: nothing in the request text is trusted for it.  A field left
 * empty (or 0) is unknown, and its variable is left out. */
typedef struct conexion {
    char cliente[64];     /* numeric address of the peer: REMOTE_ADDR */
    int puerto_cliente;   /* the peer's port: REMOTE_PORT */
    char servidor[256];   /* the server's name or the local address the request came in on: SERVER_NAME */
    int https;            /* 1: the request came over TLS: HTTPS=on, REQUEST_SCHEME=https */
    int puerto_servidor;  /* the port it came in on: SERVER_PORT; 0: server.puerto */
} conexion;

/* util_procesar with what the host knows of the connection (`con`, only
 * read; null for nothing), which CGI programs get in the standard mode.
 * util_procesar is this call with a null `con`.
 *
 * The standard mode, setting server.cgi.estandar = si, runs CGI programs as
 * CGI/1.1 asks: the meta-variables (REQUEST_METHOD, QUERY_STRING always,
 * CONTENT_LENGTH and CONTENT_TYPE with a body, PATH_INFO, SCRIPT_NAME,
 * REMOTE_ADDR..., one HTTP_ variable per request header but the credentials)
 * plus every setting server.cgi.entorno.NOMBRE = valor; path info
 * (/dir/x.cgi/more runs the first segment that ends with the CGI suffix and
 * is a regular file); the body on standard input for every method; Status
 * and Location read as CGI fields (an invalid Status gives 502, Location
 * without Status 302, a local path without body is served as a GET of that
 * path, at most 5 times in a row; a 204 or 304 goes without body, as
 * util_procesar_cabecera says).  A value from the request that would hold
 * a line break gets 400.  Without the setting the environment is the fixed
 * one of util_procesar and `con` is not read. */
ZODERE4_API void util_procesar_conexion(int sd, clave_valor* param, clave_valor* mime, peticion* pet,
                                        respuesta* res, const conexion* con);
/* util_procesar_conexion for a host that sends static files from the file
 * itself: the same status, headers and trace, but the body of a static file
 * of at least `umbral` bytes is not read.  Then *archivo is the file's open
 * descriptor, lent for util_enviar_respuesta_archivo: read it only by
 * offset (sendfile, pread), never close it, and give it back with
 * util_soltar_archivo once the body is sent; the library may keep it open
 * for later loads of the same version.  res->largo is the file's size and
 * res->cuerpo null.  Otherwise *archivo is -1 and `res` is what
 * util_procesar_conexion makes of the request. */
ZODERE4_API void util_procesar_archivo(int sd, clave_valor* param, clave_valor* mime, peticion* pet,
                                       respuesta* res, const conexion* con, long umbral, int* archivo);
/* The road util_procesar_conexion takes for a GET or POST of `pet`'s
 * resource, decided as the processing decides it, on the decoded path:
 * UTIL_CAMINO_ERRONEO (400: an encoded '/' or zero byte), UTIL_CAMINO_AUSENTE
 * (the not-found answer: a '..' segment, a missing program),
 * UTIL_CAMINO_ARCHIVO (a static file of that name when there is one; the
 * not-found answer otherwise, which the processing finds out as it opens
 * it), UTIL_CAMINO_CGI (a program runs) or UTIL_CAMINO_CARPETA (301 to the
 * same target with a '/' after its path, the query kept: with the setting
 * server.indice, a folder named without its final '/').  The method is not
 * looked at; the file system only where programs are looked for and, with
 * server.indice, to tell a folder.  Nothing is traced.
 * A host that serves some answers itself asks this first, so that both take
 * one decision. */
#define UTIL_CAMINO_ERRONEO 0
#define UTIL_CAMINO_AUSENTE 1
#define UTIL_CAMINO_ARCHIVO 2
#define UTIL_CAMINO_CGI 3
#define UTIL_CAMINO_CARPETA 4
ZODERE4_API int util_camino(clave_valor* param, const peticion* pet);
/* Gives back a descriptor lent by util_procesar_archivo, in the process it
 * was lent to; -1 does nothing. */
ZODERE4_API void util_soltar_archivo(int archivo);
/* Fills `con` from the connected socket `sd`: the peer's numeric address
 * and port, and the local numeric address as the server's name (an IPv4
 * address mapped into IPv6 is written as IPv4); `https` and
 * `puerto_servidor` are the host's to set and are left as they are.  1 when filled; 0 when `sd`
 * is not a connected IPv4 or IPv6 socket, and then `con` is untouched. */
ZODERE4_API int util_conexion_socket(int sd, conexion* con);

/* ------------------------------------------------------------------------
 * CGI output
 * ------------------------------------------------------------------------ */

/* Reads `fd` to its end into one heap buffer whose size, stored in
 * *tamanio, is a whole number of 1024-byte blocks, the data followed by at
 * least one zero byte.  Null with *tamanio 0 when the first block cannot be
 * had.  The caller frees the buffer; `fd` is not closed. */
ZODERE4_API char* util_leer_salida(int fd, int* tamanio);
/* Parses CGI output (header lines ending in CR LF or LF, the first empty
 * line, then the body up to its first zero byte) from `buffer` of size
 * `tamanio` into `res`: the headers in front of its list, the body in place
 * of any body it held, and Content-Length.  The output's own Content-Length,
 * Transfer-Encoding and Connection lines are left out, and so are its Date
 * and Server lines when `res` holds one already.  When the status of `res`
 * allows no body (1xx, 204, 304) the body is released and no
 * Content-Length added; a 304 keeps only the lines a cache updates its
 * copy with (ETag, Cache-Control, Expires, Vary, Content-Location, Date).
 * A malformed header block (a line without ':', a name that is not a
 * token, a control byte other than TAB in a value, no empty line) sets 502
 * "Salida del programa mal formada", releases the body and adds no header.
 * `buffer` is not freed. */
ZODERE4_API void util_procesar_cabecera(respuesta* res, char* buffer, int tamanio, const char* metodo);

/* ------------------------------------------------------------------------
 * Configuration file
 * ------------------------------------------------------------------------ */

/* Reads the settings file argv[0] followed by ".conf" into a new list, or
 * null when it cannot be opened.  The caller releases it with util_borrar. */
ZODERE4_API clave_valor* ws_parametros(int argc, char** argv);
/* ws_parametros for the base name `archivo`. */
ZODERE4_API clave_valor* ws_parametros_archivo(const char* archivo);

/* ------------------------------------------------------------------------
 * CGI program toolkit: form fields
 * ------------------------------------------------------------------------ */

/* Finds `tag` anywhere in `buffer` (ignoring case), skips it and the one
 * character after it, and stores the URL-decoded value up to '&' in
 * `destino`.  1 when stored; 0 when not, and `destino` is untouched. */
ZODERE4_API int cgi_extraer(char* destino, int largo, const char* tag, const char* buffer);
ZODERE4_API int cgi_iextraer(int* destino, const char* tag, const char* buffer);
ZODERE4_API int cgi_dextraer(double* destino, const char* tag, const char* buffer);
ZODERE4_API int cgi_fextraer(float* destino, const char* tag, const char* buffer);
ZODERE4_API int cgi_lextraer(long* destino, const char* tag, const char* buffer);
ZODERE4_API int cgi_cextraer(char* destino, const char* tag, const char* buffer);
/* 1 when `c` is a hexadecimal digit. */
ZODERE4_API int cgi_esHexa(char c);
/* The byte given by the two hexadecimal digits after `p`. */
ZODERE4_API char cgi_charHexa(const char* p);

/* ------------------------------------------------------------------------
 * CGI program toolkit: input, session strings, clock
 * ------------------------------------------------------------------------ */

/* The CGI input: QUERY_STRING for GET, standard input otherwise (read until
 * `destino` is full, the input ends or CONTENT_LENGTH bytes came).  1 when
 * input was taken; 0 when there is none, and `destino` is untouched. */
ZODERE4_API int cgi_obtenercgi(char* destino, int largo);
/* `largo` random characters from ' ' to '~' and a zero byte into `dest`
 * (largo + 1 bytes), drawn from the kernel's random source.  When that source
 * cannot be read only the zero byte is written. */
ZODERE4_API void cgi_sesion(char* dest, int largo);
/* Milliseconds since 1970-01-01 00:00:00 UTC. */
ZODERE4_API long long cgi_fecha_en_millis(void);

/* ------------------------------------------------------------------------
 * Login module
 * ------------------------------------------------------------------------ */

/* One session slot; free when usuario is empty. */
typedef struct login_t {
    char usuario[32];  /* user name; empty in a free slot */
    char clave[32];    /* always empty: no password is kept here */
    long sid;          /* session number: the slot's index */
    long long llogin;  /* login time, milliseconds since the epoch */
} login;

/* One account of the accounts file. */
typedef struct cuenta_t {
    char usuario[32];  /* user name, 1 to 31 characters */
    char hash[256];    /* crypt(3) string; never traced */
} cuenta;

ZODERE4_API extern login* milog;  /* session table, nlog slots; null outside app_ini..app_fin */
ZODERE4_API extern int nlog;
ZODERE4_API extern cuenta* usr;   /* account table, nusr accounts; from app4.cuentas */
ZODERE4_API extern int nusr;

/* Starts the module: ten free session slots and the accounts file named by
 * the setting app4.cuentas of `pserver`.  Returns null (no private data). */
ZODERE4_API void* app_ini(clave_valor* pserver, clave_valor* papp, long* largo);
/* Answers /app4.login and /app4.logoff with a JSON body (its zero byte
 * included) and the headers Content-Length and Content-Type. */
ZODERE4_API void app_get(void* buffer, long* largo, clave_valor* pserver, clave_valor* papp,
                         peticion* pet, respuesta* ret);
/* Ends the module: frees both tables. */
ZODERE4_API void app_fin(void* buffer, long* largo);

/* A host's mark for the loads that follow (0, the default: none).  A file
 * kept by an earlier load is looked at once under a mark: a later load
 * under the same mark takes that look instead of a stat of its own.  A host
 * changes the mark whenever it has read more of any request, so every
 * answer shows the file as it was after its request arrived.
 * Process-wide; a forked process starts without a mark. */
ZODERE4_API void util_pasada(unsigned long marca);

/* ------------------------------------------------------------------------
 * Trace
 * ------------------------------------------------------------------------ */

/* 0: from now on the library does not compose the trace lines of requests,
 * answers and lists, for a host whose trace goes nowhere (composing them
 * costs more than throwing them away); the few lines it still prints go to
 * standard output as before.  1, the default: every line is written.
 * Process-wide; a forked process keeps it. */
ZODERE4_API void util_traza(int activa);

#ifdef __cplusplus
}
#endif

#endif /* ZODERE4_UTIL_H */
