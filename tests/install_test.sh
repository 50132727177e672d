#!/usr/bin/env bash
# Installs the build into a scratch prefix and uses it as a new user would:
# the files where they belong, a C program built through pkg-config, the man
# pages, the systemd unit, and the installed server serving the example site.
#   tests/install_test.sh BUILD_DIR SOURCE_DIR SYSCONFDIR
set -euo pipefail
build=$1 src=$2 sysconfdir=$3
prefix=$(mktemp -d)
servidor_pid=
limpiar() {
  if [ -n "$servidor_pid" ]; then kill "$servidor_pid" 2>/dev/null || true; wait "$servidor_pid" 2>/dev/null || true; fi
  rm -rf "$prefix"
}
trap limpiar EXIT
falla() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
cd "$prefix"

# Files, by the folder each belongs in.
libdir=$(dirname "$(find . -name libzodere4.so.1 -type l)")
libdir=${libdir#./}
for f in sbin/zodere4-server bin/zodere4-clave "$libdir/libzodere4.so.1.0.0" include/zodere4/util.h \
         "$libdir/pkgconfig/zodere4.pc" share/doc/zodere4/zodere4.conf share/doc/zodere4/mime.tab \
         share/doc/zodere4/copyright share/doc/zodere4/haproxy.cfg etc/zodere4/zodere4.conf etc/zodere4/mime.tab etc/logrotate.d/zodere4 \
         lib/systemd/system/zodere4.service share/zodere4/www/index.html share/zodere4/www/noesta.html \
         share/man/man8/zodere4-server.8.gz share/man/man1/zodere4-clave.1.gz \
         share/man/man5/zodere4.conf.5.gz share/man/man3/zodere4.3.gz; do
  [ -f "$f" ] || falla "$f is not installed"
done
[ -x share/zodere4/www/cgi-bin/hora.cgi ] || falla "hora.cgi is not installed executable"
[ "$(readlink "$libdir/libzodere4.so")" = libzodere4.so.1 ] || falla "libzodere4.so does not link to the soname"
[ "$(readlink "$libdir/libzodere4.so.1")" = libzodere4.so.1.0.0 ] || falla "the soname does not link to the library"
[ ! -e include/util.h ] || falla "util.h is installed straight into include/"
[ ! -e bin/zodere4-server ] || falla "zodere4-server is installed into bin/"
readelf -d "$libdir/libzodere4.so" | grep -q 'SONAME.*libzodere4.so.1' || falla "no soname"

# Only the public API is exported.
# (Type u symbols are the C++ runtime's unique template statics, not API.)
extra=$(nm -D --defined-only "$libdir/libzodere4.so" | awk '$2 != "u" {print $3}' |
        grep -v -E '^(util_|ws_|cgi_|app_|milog$|nlog$|usr$|nusr$)' || true)
[ -z "$extra" ] || falla "unexpected exported symbols: $extra"

# pkg-config finds the prefix the file was installed into, wherever that is.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
cflags=$(pkg-config --cflags zodere4 | xargs)
[ "$(realpath "${cflags#-I}")" = "$prefix/include/zodere4" ] || falla "pkg-config gives $cflags"
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror -o prog "$src/tests/abi_test.c" $(pkg-config --cflags --libs zodere4)
LD_LIBRARY_PATH=$prefix/$libdir ./prog >/dev/null || falla "the program built through pkg-config failed"

# An existing settings file is kept; the documentation copy is renewed.
echo "# mine" >> etc/zodere4/zodere4.conf
echo "# old" >> share/doc/zodere4/zodere4.conf
cmake --install "$build" --prefix "$prefix" >/dev/null
tail -n 1 etc/zodere4/zodere4.conf | grep -qx '# mine' || falla "reinstalling replaced etc/zodere4/zodere4.conf"
! grep -q '# old' share/doc/zodere4/zodere4.conf || falla "the documentation copy was not renewed"

# Without -c: the build tree's program reads the demo site, an installed copy the system's settings.
"$build/server/zodere4-server" --help | grep -qF "(default: $build/demo/zodere4.conf)" ||
  falla "the built server does not default to the demo site"
sbin/zodere4-server --help | grep -qF "(default: $sysconfdir/zodere4/zodere4.conf)" ||
  falla "the installed server does not default to $sysconfdir/zodere4/zodere4.conf"

# Every man page renders without a warning.
for m in share/man/man*/*.gz; do
  [ -z "$(zcat "$m" | groff -man -ww -z 2>&1)" ] || falla "groff warns on $m: $(zcat "$m" | groff -man -ww -z 2>&1)"
  if command -v man >/dev/null; then
    salida=$(MANWIDTH=80 man -l "$m" 2>&1 >/dev/null) || falla "man -l $m failed"
    [ -z "$salida" ] || falla "man -l $m: $salida"
    MANWIDTH=80 man -l "$m" 2>/dev/null | grep -q '^NAME' || falla "man -l $m renders no NAME"
  fi
done
zcat share/man/man5/zodere4.conf.5.gz | grep -q '^\.B server\.cgi\.max\.salida$' || falla "zodere4.conf(5) lacks a setting"

# The unit, pointed at this prefix, verifies; its man: links resolve here.
unidad=lib/systemd/system/zodere4.service
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$unidad" || falla "no reload by SIGHUP"
grep -qx 'Restart=on-failure' "$unidad" || falla "no restart on failure"
if systemd-analyze --version >/dev/null 2>&1; then
  sed "s|^ExecStart=[^ ]*/zodere4-server|ExecStart=$prefix/sbin/zodere4-server|" "$unidad" > zodere4.service
  grep -q "^ExecStart=$prefix/sbin/zodere4-server -c " zodere4.service || falla "ExecStart is not the installed server"
  salida=$(MANPATH=$prefix/share/man systemd-analyze verify "$prefix/zodere4.service" 2>&1) ||
    falla "systemd-analyze verify: $salida"
  [ -z "$salida" ] || falla "systemd-analyze verify: $salida"
  # The hardening as systemd measures it: an exposure of 3.0 at most ("OK").
  if systemd-analyze security --help 2>&1 | grep -q -- '--offline'; then
    salida=$(systemd-analyze security --offline=yes "$prefix/zodere4.service" 2>&1) ||
      falla "systemd-analyze security: $salida"
    nivel=$(sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\) .*$/\1/p' <<<"$salida")
    [ -n "$nivel" ] || falla "systemd-analyze security gave no exposure level: $salida"
    awk -v n="$nivel" 'BEGIN { exit !(n <= 3.0) }' || falla "the unit's exposure is $nivel, above 3.0: $salida"
  else
    echo "systemd-analyze security --offline cannot run here: the unit's exposure is not measured"
  fi
else
  echo "systemd-analyze cannot run here: the unit is not verified"
fi

# logrotate reads the snippet without an error.
if command -v logrotate >/dev/null; then
  salida=$(logrotate -d -s "$prefix/logrotate.estado" etc/logrotate.d/zodere4 2>&1) || falla "logrotate: $salida"
  ! grep -q '^error' <<<"$salida" || falla "logrotate: $salida"
fi

# The installed server serves the example site with the example settings,
# moved to this prefix and a free port.
puerto=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -e "s|^server.puerto = .*|server.puerto = $puerto|" \
    -e "s|^server.raiz = .*|server.raiz = $prefix/share/zodere4/www|" \
    -e "s|^server.log.accesos = .*|server.log.accesos = $prefix/accesos.log|" \
    -e "s|^server.traza = .*|server.traza = $prefix/traza.log|" \
    -e "s|^server.pid = .*|server.pid = $prefix/zodere4.pid|" etc/zodere4/zodere4.conf > etc/zodere4/sitio.conf
# Started as root, it serves as nobody, who must reach the site.
if [ "$(id -u)" -eq 0 ]; then
  echo "server.usuario = nobody" >> etc/zodere4/sitio.conf
  chmod 755 "$prefix"
fi
sbin/zodere4-server -c "$prefix/etc/zodere4/sitio.conf" >salida.txt 2>errores.txt </dev/null &
servidor_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$puerto/" && break
  kill -0 "$servidor_pid" 2>/dev/null || falla "the installed server stopped: $(cat errores.txt)"
  sleep 0.1
done
curl -sf "http://127.0.0.1:$puerto/" | grep -q 'zodere4-server' || falla "the example site's page is not served"
curl -sf "http://127.0.0.1:$puerto/hora.cgi?x=1" | grep -q '^Consulta: x=1$' || falla "the example CGI program does not run"
curl -sf -d 'login=nadie&clave=x' "http://127.0.0.1:$puerto/app4.login" | grep -q '"ret"' ||
  falla "the login module named by its soname does not answer"
kill "$servidor_pid"
wait "$servidor_pid" || falla "the installed server did not stop cleanly"
servidor_pid=
echo "install into a prefix: ok"
