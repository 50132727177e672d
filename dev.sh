#!/usr/bin/env bash
# zodere4 developer commands.
#   ./dev.sh test   build everything and run every test, plain and with sanitizers,
#                   then each fuzz target for a fixed number of runs
#   ./dev.sh run    build if needed and serve the demo site
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# Debian packages the build, the tests and the demo need.
APT_PACKAGES=(cmake g++ make pkg-config libgtest-dev libgmock-dev libcrypt-dev libbenchmark-dev libmimalloc-dev libssl-dev openssl
              libbrotli-dev libzstd-dev zlib1g-dev brotli zstd libnghttp2-dev nghttp2-client python3-h2
              clang libclang-rt-14-dev curl chromium media-types apache2-utils
              git python3 libcgi-pm-perl
              dpkg-dev debhelper file lintian man-db groff-base systemd logrotate haproxy prometheus)

missing_packages() {
  local p
  for p in "${APT_PACKAGES[@]}"; do
    if [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" != installed ]; then
      printf '%s\n' "$p"
    fi
  done
  command -v python3 >/dev/null || echo python3
  { command -v node >/dev/null && command -v npm >/dev/null; } || echo nodejs
}

ensure_dependencies() {
  local missing
  missing=$(missing_packages | tr '\n' ' ')
  if [ -n "${missing// /}" ]; then
    if [ "$(id -u)" -eq 0 ]; then
      echo "Installing: $missing"
      export DEBIAN_FRONTEND=noninteractive
      apt-get update -qq
      # shellcheck disable=SC2086
      apt-get install -y -qq $missing
    else
      echo "Missing packages: $missing"
      echo "Install them with: sudo apt-get install -y $missing"
      exit 1
    fi
  fi
  # The browser test drives Debian's chromium through playwright-core.
  if [ -f tests/browser/package.json ] && [ ! -d tests/browser/node_modules/playwright-core ]; then
    (cd tests/browser && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi)
  fi
}

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$JOBS"
}

run_tests() {  # run_tests DIR
  ctest --test-dir "$1" --output-on-failure -j"$JOBS" --timeout 300
}

cmd_test() {
  ensure_dependencies
  echo "== plain build"
  build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
  run_tests build
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
  build build-san -DCMAKE_BUILD_TYPE=Debug -DZODERE4_SANITIZE=ON
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_tests build-san
  echo "== fuzz targets (fixed seed and count)"
  fuzz/run.sh
}

cmd_run() {
  ensure_dependencies
  build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
  exec "$ROOT/demo/serve.sh" "$ROOT/build"
}

case "${1:-}" in
  test) cmd_test ;;
  run) cmd_run ;;
  *) echo "usage: $0 test|run" >&2; exit 2 ;;
esac
