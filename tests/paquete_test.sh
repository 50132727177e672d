#!/usr/bin/env bash
# Builds the Debian packages from debian/ (dpkg-buildpackage, in a copy of
# the source under the build tree), lints them, installs them into a
# throwaway root with dpkg --root, serves a request with the installed
# server and the shipped settings (port and paths moved into that root),
# then removes and purges them and checks that nothing is left.  The
# machine's own system is never touched.  Skipped where the tools are
# missing, but failing then when CI=true.
#   tests/paquete_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
dir=$build/paquete
falla() { echo "FAIL: $*" >&2; exit 1; }
saltar() {
  [ "${CI:-}" != true ] || falla "$* (CI=true: the package test must run)"
  echo "SKIP: $*"
  exit 77
}
for herramienta in dpkg-buildpackage dh dpkg-deb dpkg lintian curl; do
  command -v "$herramienta" >/dev/null || saltar "$herramienta is not installed"
done
[ "$(id -u)" -eq 0 ] || saltar "dpkg --root installs files owned by root and www-data: run as root"
getent passwd www-data >/dev/null || saltar "there is no user www-data"

# One build: a copy of the source, so debian/'s build files and the
# packages (written beside the copy) stay in the build tree.
rm -rf "$dir"
mkdir -p "$dir/zodere4"
tar -C "$src" --exclude=./.git --exclude='./build' --exclude='./build-*' --exclude=node_modules -cf - . |
  tar -C "$dir/zodere4" -xf -
(cd "$dir/zodere4" && DEB_BUILD_OPTIONS="parallel=${JOBS:-4}" dpkg-buildpackage -b -us -uc >"$dir/construccion.log" 2>&1) ||
  falla "dpkg-buildpackage failed: $(tail -n 30 "$dir/construccion.log")"
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
arq=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
deb() { echo "$dir/${1}_${version}_${arq}.deb"; }
for p in libzodere4-1 libzodere4-dev zodere4; do [ -f "$(deb $p)" ] || falla "no package $(deb $p)"; done

# lintian, pedantic: no error and no warning (its infos are printed).
informe=$(lintian --pedantic -I "$(deb libzodere4-1)" "$(deb libzodere4-dev)" "$(deb zodere4)" 2>&1 |
          grep -v 'running with root privileges' || true)
[ -z "$informe" ] || echo "$informe"
! grep -qE '^[EW]: ' <<<"$informe" || falla "lintian reports errors or warnings"

# Each file in its package.
contenido() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}'; }
declare -A archivos=(
  [libzodere4-1]="./usr/lib/$multiarch/libzodere4.so.1.0.0 ./usr/lib/$multiarch/libzodere4.so.1"
  [libzodere4-dev]="./usr/include/zodere4/util.h ./usr/lib/$multiarch/libzodere4.so
                    ./usr/lib/$multiarch/pkgconfig/zodere4.pc ./usr/share/man/man3/zodere4.3.gz"
  [zodere4]="./usr/sbin/zodere4-server ./usr/bin/zodere4-clave ./lib/systemd/system/zodere4.service
             ./etc/zodere4/zodere4.conf ./etc/zodere4/mime.tab ./etc/logrotate.d/zodere4 ./var/log/zodere4/
             ./usr/share/man/man1/zodere4-clave.1.gz ./usr/share/man/man5/zodere4.conf.5.gz
             ./usr/share/man/man8/zodere4-server.8.gz ./usr/share/zodere4/www/index.html
             ./usr/share/zodere4/www/cgi-bin/hora.cgi ./usr/share/doc/zodere4/zodere4.conf")
for p in "${!archivos[@]}"; do
  lista=$(contenido "$p")
  for f in ${archivos[$p]}; do grep -qxF "$f" <<<"$lista" || falla "$f is not in $p"; done
  grep -qxF "./usr/share/doc/$p/copyright" <<<"$lista" || falla "$p has no copyright file"
done
! contenido libzodere4-1 | grep -qE 'libzodere4\.so$|/include/' || falla "development files in libzodere4-1"
control=$dir/control
dpkg-deb -e "$(deb libzodere4-1)" "$control"
grep -qx 'libzodere4 1 libzodere4-1 (>= 1.0.0)' "$control/shlibs" || falla "shlibs: $(cat "$control/shlibs")"
grep -q '^ util_procesar@Base 1.0.0$' "$control/symbols" || falla "no symbols file"
dpkg-deb -f "$(deb zodere4)" Depends | grep -q 'libzodere4-1 (>= 1.0.0)' || falla "zodere4 does not depend on the library"
rm -rf "$control"
dpkg-deb -e "$(deb zodere4)" "$control"
grep -q 'deb-systemd-helper' "$control/postinst" || falla "the unit is not installed by dh_installsystemd"
grep -q 'deb-systemd-invoke' "$control/postinst" || falla "the install does not start the service"
grep -q 'deb-systemd-invoke stop' "$control/prerm" || falla "the removal does not stop the service"

# The throwaway root.  The maintainer scripts run outside a chroot with
# DPKG_ROOT pointing into it, as deb-systemd-helper and the scripts honour.
raiz=$(mktemp -d)
servidor_pid=
limpiar() {
  if [ -n "$servidor_pid" ]; then kill "$servidor_pid" 2>/dev/null || true; wait "$servidor_pid" 2>/dev/null || true; fi
  rm -rf "$raiz"
}
trap limpiar EXIT
chmod 755 "$raiz"
mkdir -p "$raiz/var/lib/dpkg/info" "$raiz/var/lib/dpkg/updates" "$raiz/var/lib/dpkg/triggers"
touch "$raiz/var/lib/dpkg/status" "$raiz/var/lib/dpkg/available"
enlace_del_sistema=/etc/systemd/system/multi-user.target.wants/zodere4.service
ya_estaba=$([ -e "$enlace_del_sistema" ] && echo si || echo no)
en_raiz() {
  dpkg --root="$raiz" --force-script-chrootless --force-depends --force-not-root --no-triggers "$@" \
    >>"$dir/dpkg.log" 2>&1 || falla "dpkg $*: $(tail -n 20 "$dir/dpkg.log")"
}
en_raiz -i "$(deb libzodere4-1)" "$(deb libzodere4-dev)" "$(deb zodere4)"

for p in libzodere4-1 libzodere4-dev zodere4; do
  dpkg --root="$raiz" -s "$p" 2>/dev/null | grep -qx 'Status: install ok installed' || falla "$p is not installed"
done
for c in /etc/zodere4/zodere4.conf /etc/zodere4/mime.tab /etc/logrotate.d/zodere4; do
  dpkg --root="$raiz" -s zodere4 | sed -n '/^Conffiles:/,/^[A-Z]/p' | grep -q "^ $c " || falla "$c is not a conffile"
  [ -f "$raiz$c" ] || falla "$c is not installed"
done
[ "$(stat -c %U:%G:%a "$raiz/var/log/zodere4")" = www-data:www-data:750 ] ||
  falla "/var/log/zodere4 is $(stat -c %U:%G:%a "$raiz/var/log/zodere4")"
# Enabled as Debian's daemons are, in the root and not on this machine.
[ -L "$raiz$enlace_del_sistema" ] || falla "the service is not enabled in the root"
[ "$ya_estaba" = si ] || [ ! -e "$enlace_del_sistema" ] || falla "the install enabled the service on this machine"
[ -x "$raiz/usr/sbin/zodere4-server" ] || falla "no server"

# The installed server, the shipped settings with only port and paths moved
# into the root: a request writes a combined log line.
puerto=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$raiz/run/zodere4"
chown www-data:www-data "$raiz/run/zodere4"
sed -e "s|^server.puerto = .*|server.puerto = $puerto|" \
    -e "s|^server.raiz = /|server.raiz = $raiz/|" \
    -e "s|^server.log.accesos = /|server.log.accesos = $raiz/|" \
    -e "s|^server.pid = /|server.pid = $raiz/|" "$raiz/etc/zodere4/zodere4.conf" > "$raiz/etc/zodere4/prueba.conf"
echo "server.usuario = www-data" >> "$raiz/etc/zodere4/prueba.conf"
diff "$raiz/etc/zodere4/zodere4.conf" "$raiz/etc/zodere4/prueba.conf" | grep '^>' |
  grep -vE '^> server\.(puerto|raiz|log\.accesos|pid|usuario) = ' && falla "the settings changed beyond port and paths"
LD_LIBRARY_PATH=$raiz/usr/lib/$multiarch "$raiz/usr/sbin/zodere4-server" -t -c "$raiz/etc/zodere4/prueba.conf" >/dev/null ||
  falla "the shipped settings, moved into the root, do not pass -t"
LD_LIBRARY_PATH=$raiz/usr/lib/$multiarch "$raiz/usr/sbin/zodere4-server" -c "$raiz/etc/zodere4/prueba.conf" \
  >"$dir/salida.txt" 2>"$dir/errores.txt" </dev/null &
servidor_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$puerto/" && break
  kill -0 "$servidor_pid" 2>/dev/null || falla "the installed server stopped: $(cat "$dir/errores.txt")"
  sleep 0.1
done
curl -sf -e 'http://ejemplo.test/desde' -A 'prueba-paquete/1.0' "http://127.0.0.1:$puerto/" | grep -q 'zodere4-server' ||
  falla "the example site's page is not served"
[ "$(cat "$raiz/run/zodere4/zodere4.pid")" = "$servidor_pid" ] || falla "the pid file does not hold the server's pid"
kill "$servidor_pid"
wait "$servidor_pid" || falla "the installed server did not stop cleanly: $(cat "$dir/errores.txt")"
servidor_pid=
grep -qE '^127\.0\.0\.1 - - \[[^]]+\] "GET / HTTP/1\.1" 200 [0-9]+ "http://ejemplo\.test/desde" "prueba-paquete/1\.0"$' \
  "$raiz/var/log/zodere4/accesos.log" || falla "no combined log line: $(cat "$raiz/var/log/zodere4/accesos.log")"
[ ! -e "$raiz/var/log/zodere4/traza.log" ] || falla "the shipped settings keep a trace"
[ ! -e "$raiz/run/zodere4/zodere4.pid" ] || falla "the pid file is left after the stop"
rm -f "$raiz/etc/zodere4/prueba.conf"
rmdir "$raiz/run/zodere4" "$raiz/run"

# Removed: the programs go, the conffiles stay; purged: nothing is left.
en_raiz -r zodere4 libzodere4-dev libzodere4-1
[ ! -e "$raiz/usr/sbin/zodere4-server" ] || falla "the server is left after removal"
[ -f "$raiz/etc/zodere4/zodere4.conf" ] || falla "removal took the settings"
en_raiz -P zodere4 libzodere4-dev libzodere4-1
# No file at all; of folders only those a system has anyway (made here by
# deb-systemd-helper, owned on a real system by systemd and dpkg).
resto=$(cd "$raiz" && find . -mindepth 1 ! -path './var/lib/dpkg/*' \( ! -type d -o ! \( -path ./etc -o -path ./etc/systemd \
        -o -path ./etc/systemd/system -o -path ./var -o -path ./var/lib -o -path ./var/lib/dpkg -o -path ./var/lib/systemd \) \) -print)
[ -z "$resto" ] || falla "left after the purge: $resto"
[ "$ya_estaba" = si ] || [ ! -e "$enlace_del_sistema" ] || falla "this machine's systemd was changed"
echo "Debian packages: built, lint-clean, installed, served, removed and purged ($dir)"
