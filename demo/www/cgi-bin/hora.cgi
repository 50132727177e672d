#!/bin/sh
# hora.cgi: a CGI program in shell.  The server passes no PATH.
PATH=/usr/bin:/bin
export PATH
cuerpo="Hora del servidor: $(date -u '+%Y-%m-%d %H:%M:%S UTC')
Metodo: $REQUEST_METHOD
Consulta: $QUERY_STRING
Puerto: $SERVER_PORT
Programa: $0
"
# The header block ends with CR LF CR LF; everything goes out in one write,
# so the server reads the whole output at once.
printf 'Content-Type: text/plain; charset=utf-8\r\n\r\n%s' "$cuerpo"
