#!/usr/bin/env bash
# Builds the Debian package in a build of its own (prefix /usr) and checks
# its control data and contents with dpkg-deb, then with lintian where it is
# installed.  The package is unpacked into a scratch folder, never installed.
#   tests/paquete_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
dir=$build/paquete
falla() { echo "FAIL: $*" >&2; exit 1; }
for herramienta in dpkg-deb dpkg-shlibdeps dpkg-architecture; do
  command -v "$herramienta" >/dev/null || { echo "SKIP: $herramienta is not installed"; exit 77; }
done

JOBS=4 "$src/dist/deb/construir.sh" "$dir" >/dev/null
version=$(sed -n 's/^project(zodere4 VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
arq=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
deb=$dir/zodere4_${version}_${arq}.deb
[ -f "$deb" ] || falla "no package $deb"

# Control data.
campo() { dpkg-deb -f "$deb" "$1"; }
[ "$(campo Package)" = zodere4 ] || falla "Package is $(campo Package)"
[ "$(campo Version)" = "$version" ] || falla "Version is $(campo Version)"
[ "$(campo Architecture)" = "$arq" ] || falla "Architecture is $(campo Architecture)"
# Dependencies computed from the binaries: the C library and libcrypt at least.
for d in libc6 libcrypt1; do
  campo Depends | grep -qE "(^|, )$d \(>= " || falla "Depends lacks $d: $(campo Depends)"
done
control=$(mktemp -d)
trap 'rm -rf "$control"' EXIT
dpkg-deb -e "$deb" "$control/DEBIAN"
for c in /etc/zodere4/zodere4.conf /etc/zodere4/mime.tab /etc/logrotate.d/zodere4; do
  grep -qx "$c" "$control/DEBIAN/conffiles" || falla "$c is not a conffile"
done
grep -qx 'activate-noawait ldconfig' "$control/DEBIAN/triggers" || falla "no ldconfig trigger"
grep -q "^libzodere4 1 zodere4 " "$control/DEBIAN/shlibs" || falla "no shlibs entry"

# Contents: the multiarch library folder, settings in /etc, nothing in /usr/local.
contenido=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/sbin/zodere4-server ./usr/bin/zodere4-clave ./usr/lib/"$multiarch"/libzodere4.so.1.0.0 \
         ./usr/lib/"$multiarch"/libzodere4.so.1 ./usr/lib/"$multiarch"/libzodere4.so \
         ./usr/lib/"$multiarch"/pkgconfig/zodere4.pc ./usr/include/zodere4/util.h \
         ./usr/share/man/man8/zodere4-server.8.gz ./usr/share/man/man1/zodere4-clave.1.gz \
         ./usr/share/man/man5/zodere4.conf.5.gz ./usr/share/man/man3/zodere4.3.gz \
         ./usr/share/doc/zodere4/copyright ./usr/share/doc/zodere4/changelog.gz \
         ./usr/share/doc/zodere4/zodere4.conf ./etc/zodere4/zodere4.conf ./etc/zodere4/mime.tab \
         ./etc/logrotate.d/zodere4 ./lib/systemd/system/zodere4.service ./usr/share/zodere4/www/index.html \
         ./usr/share/zodere4/www/cgi-bin/hora.cgi; do
  grep -qxF "$f" <<<"$contenido" || falla "$f is not in the package"
done
! grep -qE '^\./usr/(local|etc)/' <<<"$contenido" || falla "files under /usr/local or /usr/etc"
! dpkg-deb -c "$deb" | awk '{print $2}' | grep -vqx 'root/root' || falla "a file not owned by root"

# Unpacked: the unit runs the packaged server, which defaults to /etc; the
# pkg-config file, relocatable, builds a program against the unpacked tree.
arbol=$control/arbol
dpkg-deb -x "$deb" "$arbol"
grep -qx 'ExecStart=/usr/sbin/zodere4-server -c /etc/zodere4/zodere4.conf' "$arbol/lib/systemd/system/zodere4.service" ||
  falla "the unit does not run /usr/sbin/zodere4-server"
! readelf -d "$arbol/usr/sbin/zodere4-server" | grep -qE 'RPATH|RUNPATH' || falla "the packaged server carries a library path"
# Built with Debian's hardening flags: read-only relocations bound at start.
readelf -d "$arbol/usr/sbin/zodere4-server" | grep -q 'FLAGS.*BIND_NOW' || falla "the packaged server is not linked with -z now"
LD_LIBRARY_PATH=$arbol/usr/lib/$multiarch "$arbol/usr/sbin/zodere4-server" --help |
  grep -qF '(default: /etc/zodere4/zodere4.conf)' || falla "the packaged server does not default to /etc/zodere4"
grep -qx "server.raiz = /usr/share/zodere4/www" "$arbol/etc/zodere4/zodere4.conf" || falla "the settings name another root"
# shellcheck disable=SC2046
cc -Wall -Werror -o "$control/prog" "$src/tests/abi_test.c" \
   $(PKG_CONFIG_PATH=$arbol/usr/lib/$multiarch/pkgconfig pkg-config --cflags --libs zodere4)
LD_LIBRARY_PATH=$arbol/usr/lib/$multiarch "$control/prog" >/dev/null || falla "the program built against the package failed"

if command -v lintian >/dev/null; then
  rc=0
  informe=$(lintian --fail-on error "$deb" 2>&1) || rc=$?
  # lintian says so when run as root; that note is not about the package.
  grep -v 'running with root privileges' <<<"$informe" || true
  [ "$rc" -eq 0 ] || falla "lintian reports errors"
else
  echo "lintian is not installed: the package is not linted"
fi
echo "Debian package: ok ($deb)"
