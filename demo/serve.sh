#!/usr/bin/env bash
# Prepares the demo site instance in a build tree and serves it.
#   demo/serve.sh BUILD_DIR
# On the first run it creates the accounts file with one user and a random
# password, and prints both once; and, for HTTPS, a self-signed certificate
# and its key, whose fingerprint it prints once.
set -euo pipefail
build=$(cd "${1:?usage: demo/serve.sh BUILD_DIR}" && pwd)
sitio=$build/demo
servidor=$build/server/zodere4-server
clave=$build/tools/zodere4-clave

for f in "$servidor" "$clave" "$sitio/zodere4.conf"; do
  if [ ! -e "$f" ]; then
    echo "serve.sh: $f is missing; build first (./dev.sh run does)" >&2
    exit 1
  fi
done

cuentas=$sitio/cuentas
if [ ! -s "$cuentas" ]; then
  tmp=$(mktemp "$sitio/.cuentas.XXXXXX")
  msg=$(mktemp)
  trap 'rm -f "$tmp" "$msg"' EXIT
  # The file holds only hashes, but nobody else needs to read it.
  (umask 077; "$clave" --generar demo >"$tmp" 2>"$msg")
  chmod 600 "$tmp"
  mv "$tmp" "$cuentas"
  echo "First run: created the demo account in $cuentas"
  sed 's/^/  /' "$msg"
  echo "  (shown only now; add accounts with: $clave USER >> $cuentas)"
  rm -f "$msg"
  trap - EXIT
fi

# A setting as the file gives it (the last line for a key wins).
ajuste() { sed -n "s/^[[:space:]]*$1[ =]\{1,\}//p" "$sitio/zodere4.conf" | tail -n 1; }
direccion=$(ajuste 'server\.direccion')
direccion=${direccion:-127.0.0.1}
puerto_tls=$(ajuste 'server\.tls\.puerto')
certificado=$(ajuste 'server\.tls\.certificado')
llave=$(ajuste 'server\.tls\.clave')

# Only the demo's own pair, named relative to the site, is made here: files
# named by an absolute path are a real certificate, for its owner to provide.
if [ -n "$puerto_tls" ] && [ -n "$certificado" ] && [ -n "$llave" ] &&
   [[ $certificado != /* && $llave != /* ]] && [ ! -e "$sitio/$certificado" ] && [ ! -e "$sitio/$llave" ]; then
  nombres="DNS:localhost,IP:127.0.0.1,IP:::1"
  case $direccion in 127.0.0.1|::1|0.0.0.0|::) ;; *) nombres="$nombres,IP:$direccion" ;; esac
  tmp_cert=$(mktemp "$sitio/.certificado.XXXXXX")
  tmp_llave=$(mktemp "$sitio/.clave.XXXXXX")
  trap 'rm -f "$tmp_cert" "$tmp_llave"' EXIT
  (umask 077; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 825 \
     -subj "/CN=zodere4 demo" -addext "subjectAltName=$nombres" \
     -keyout "$tmp_llave" -out "$tmp_cert" 2>/dev/null) ||
    { echo "serve.sh: openssl could not make the demo's certificate" >&2; exit 1; }
  chmod 600 "$tmp_cert" "$tmp_llave"
  mv "$tmp_llave" "$sitio/$llave"
  mv "$tmp_cert" "$sitio/$certificado"
  trap - EXIT
  huella=$(openssl x509 -in "$sitio/$certificado" -noout -fingerprint -sha256 | sed 's/^.*=//')
  spki=$(openssl x509 -in "$sitio/$certificado" -pubkey -noout | openssl pkey -pubin -outform der |
         openssl dgst -sha256 -binary | base64)
  echo "First run: created a self-signed certificate for HTTPS in $sitio/$certificado"
  echo "  SHA-256 fingerprint: $huella"
  echo "  (compare it with what the browser shows; Chromium trusts it with"
  echo "   --ignore-certificate-errors-spki-list=$spki)"
fi

case $direccion in *:*) direccion="[$direccion]" ;; esac
servido="http://$direccion:$(ajuste 'server\.puerto')"
[ -z "$puerto_tls" ] || servido="$servido and https://$direccion:$puerto_tls"
echo "Serving the demo site at $servido (Ctrl-C stops it)"
echo "  access log: $sitio/accesos.log"
echo "  library trace: $sitio/traza.log"
exec "$servidor" -c "$sitio/zodere4.conf"
