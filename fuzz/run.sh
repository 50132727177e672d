#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each one from its seed corpus.
#   fuzz/run.sh               a fixed seed and count of runs: the same inputs
#                             every time, as the test command wants
#   fuzz/run.sh --seconds N   explore for N seconds per target
set -euo pipefail
cd "$(dirname "$0")/.."
limit=(-seed=1 -runs=20000)
label="20000 runs"
if [ "${1:-}" = --seconds ]; then
  limit=(-max_total_time="${2:?seconds}")
  label="${2}s"
fi
dir=build-fuzz
cmake -S . -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
      -DZODERE4_FUZZ=ON -DZODERE4_TESTS=OFF -DZODERE4_SERVER=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" --target fuzz_peticion fuzz_cgi_extraer fuzz_salida_cgi fuzz_configuracion fuzz_camino fuzz_encuadre fuzz_semantica fuzz_proxy fuzz_codificacion
for name in peticion cgi_extraer salida_cgi configuracion camino encuadre semantica proxy codificacion; do
  work=$(mktemp -d)
  cp fuzz/corpus/"$name"/* "$work"/ 2>/dev/null || true
  echo "== fuzz_$name, $label"
  # A declared body length the allocator cannot give is part of the input
  # space: such allocations fail (null) instead of ending the run.
  ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=1024 \
  "$dir/fuzz/fuzz_$name" "${limit[@]}" -max_len=4096 -timeout=10 -rss_limit_mb=3072 -malloc_limit_mb=2048 \
      -artifact_prefix="$dir/fuzz_$name-" "$work" 2>&1 | tail -n 3
  status=${PIPESTATUS[0]}
  rm -rf "$work"
  if [ "$status" -ne 0 ]; then echo "fuzz_$name found a failing input (see $dir/)"; exit 1; fi
done
echo "fuzzing: no property broken"
