#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds a C program against it
# through pkg-config, as a user of the installed library would.
set -euo pipefail
build=$1 src=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(realpath "$(dirname "$(find "$prefix" -name zodere4.pc)")/..")
export PKG_CONFIG_PATH=$libdir/pkgconfig
test -f "$prefix/include/util.h"
readelf -d "$libdir/libzodere4.so" | grep -q 'SONAME.*libzodere4.so.1'
# Only the public API is exported.
# (Type u symbols are the C++ runtime's unique template statics, not API.)
extra=$(nm -D --defined-only "$libdir/libzodere4.so" | awk '$2 != "u" {print $3}' |
        grep -v -E '^(util_|ws_|cgi_|app_|milog$|nlog$|usr$|nusr$)' || true)
if [ -n "$extra" ]; then
  echo "unexpected exported symbols: $extra"; exit 1
fi
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror -o "$prefix/prog" "$src/tests/abi_test.c" $(pkg-config --define-prefix --cflags --libs zodere4)
LD_LIBRARY_PATH=$libdir "$prefix/prog" >/dev/null
echo "install and pkg-config: ok"
