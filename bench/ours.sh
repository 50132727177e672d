#!/bin/sh
# The --ours command for the side-by-side benchmark (run with its own run script):
# the bench site's settings for zodere4-server, then the server itself.
# SRV_BIN = path of zodere4-server.  The peers are set up with no access
# log and no debug trace, so by default neither is written here either;
# BENCH_ACCESS_LOG and BENCH_TRACE (a file, or - for the standard streams)
# measure with them.  A server started as root refuses to run
# CGI programs as root unless told to, and the benchmark usually runs as
# root, so this says so; as another user the line is ignored with a warning.
set -e
cat > "$BENCH_WORKDIR/bench.conf" <<CONF
server.direccion = $BENCH_ADDR
server.puerto = $BENCH_PORT
server.raiz = $BENCH_DOCROOT
server.log.accesos = ${BENCH_ACCESS_LOG:-off}
server.traza = ${BENCH_TRACE:-off}
server.pagina = ./1k.html
server.pagina.no.encontrada = ./1k.html
server.cgi.extension = .cgi
server.directorio.cgi = .
server.max.conexiones = 1024
# As the peers are set up for --keepalive: a kept connection is not closed
# after 1000 requests (each reconnection over TLS is a new handshake).
server.conexion.max.peticiones = 1000000
CONF
# The loops and CGI workers follow the CPUs the server may use (the run
# pins it), as the peers' workers do; several workers asked for are loops
# (at most 16).
red=${BENCH_WORKERS:-1}
if [ "$red" -gt 16 ]; then red=16; fi
if [ "$red" -gt 1 ]; then echo "server.procesos.red = $red" >> "$BENCH_WORKDIR/bench.conf"; fi
if [ "$(id -u)" -eq 0 ]; then echo "server.permitir.root = si" >> "$BENCH_WORKDIR/bench.conf"; fi
# bench/run --tls: the driver's port speaks HTTPS with the run's certificate;
# the plain port, which the server always has, moves to a free one.
if [ -n "${BENCH_TLS_CERT:-}" ]; then
    claro=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    printf 'server.puerto = %s\nserver.tls.puerto = %s\nserver.tls.certificado = %s\nserver.tls.clave = %s\n' \
        "$claro" "$BENCH_PORT" "$BENCH_TLS_CERT" "$BENCH_TLS_KEY" >> "$BENCH_WORKDIR/bench.conf"
fi
# bench/run --h2 / --h2c: HTTP/2 is on by default where TLS is; prior
# knowledge on the plain port must be asked for.
if [ -n "${BENCH_H2:-}" ]; then echo "server.http2.claro = si" >> "$BENCH_WORKDIR/bench.conf"; fi
exec "$SRV_BIN" -c "$BENCH_WORKDIR/bench.conf"
