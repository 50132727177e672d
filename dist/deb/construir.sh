#!/usr/bin/env bash
# Builds the Debian package: a build of its own at the prefix /usr with
# Debian's hardening flags, then cpack.  Prints the package's path.
#   dist/deb/construir.sh [BUILD_DIR]      (default: build-deb)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-$src/build-deb}
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
bandera() { dpkg-buildflags --get "$1"; }
cmake -S "$src" -B "$dir" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=None -DZODERE4_TESTS=OFF \
      -DCMAKE_C_FLAGS="$(bandera CPPFLAGS) $(bandera CFLAGS)" \
      -DCMAKE_CXX_FLAGS="$(bandera CPPFLAGS) $(bandera CXXFLAGS)" \
      -DCMAKE_EXE_LINKER_FLAGS="$(bandera LDFLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(bandera LDFLAGS)" \
      -DCMAKE_MODULE_LINKER_FLAGS="$(bandera LDFLAGS)" >/dev/null
cmake --build "$dir" -j"${JOBS:-4}" >/dev/null
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$dir"/*.deb
