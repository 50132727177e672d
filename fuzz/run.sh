#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each one for a bounded time from its
# seed corpus.  Usage: fuzz/run.sh [seconds per target, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
dir=build-fuzz
cmake -S . -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
      -DZODERE4_FUZZ=ON -DZODERE4_TESTS=OFF -DZODERE4_SERVER=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" --target fuzz_peticion fuzz_cgi_extraer fuzz_salida_cgi fuzz_configuracion
for name in peticion cgi_extraer salida_cgi configuracion; do
  work=$(mktemp -d)
  cp fuzz/corpus/"$name"/* "$work"/ 2>/dev/null || true
  echo "== fuzz_$name for ${seconds}s"
  "$dir/fuzz/fuzz_$name" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$dir/fuzz_$name-" "$work" 2>&1 | tail -n 3
  status=${PIPESTATUS[0]}
  rm -rf "$work"
  if [ "$status" -ne 0 ]; then echo "fuzz_$name found a failing input (see $dir/)"; exit 1; fi
done
echo "fuzzing: no property broken"
