#!/usr/bin/env bash
# Prepares the demo site instance in a build tree and serves it.
#   demo/serve.sh BUILD_DIR
# On the first run it creates the accounts file with one user and a random
# password, and prints both once.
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

# The address as the settings give it (the last line for a key wins).
ajuste() { sed -n "s/^[[:space:]]*$1[ =]\{1,\}//p" "$sitio/zodere4.conf" | tail -n 1; }
direccion=$(ajuste 'server\.direccion')
direccion=${direccion:-127.0.0.1}
case $direccion in *:*) direccion="[$direccion]" ;; esac
echo "Serving the demo site at http://$direccion:$(ajuste 'server\.puerto') (Ctrl-C stops it)"
echo "  access log: $sitio/accesos.log"
echo "  library trace: $sitio/traza.log"
exec "$servidor" -c "$sitio/zodere4.conf"
