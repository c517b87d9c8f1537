#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed number of runs
# with a fixed seed over its seed corpus. Any crash, leak, timeout or sanitizer report
# fails the run. A longer run of one target:
#   FUZZ_RUNS=0 FUZZ_TIME=600 fuzz/run.sh <name>_fuzz
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${FUZZ_RUNS:-20000}
maxtime=${FUZZ_TIME:-60}
ls fuzz/*_fuzz.cpp >/dev/null 2>&1 || { echo "no fuzz targets"; exit 0; }
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTESSMAR_SANITIZE=fuzzer \
  -DTESSMAR_FUZZ=ON -DTESSMAR_TESTS=OFF -DTESSMAR_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "${JOBS:-$(nproc)}"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=($(cd fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//'))
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for t in "${targets[@]}"; do
  name=${t%_fuzz}
  work=$(mktemp -d)
  mkdir -p "$work/corpus"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/corpus/"
  start=$(date +%s)
  (cd "$work" && "$OLDPWD/build-fuzz/fuzz/$t" -runs="$runs" -seed=1 -max_total_time="$maxtime" \
      -timeout=10 -rss_limit_mb=2048 -max_len=65536 corpus) > "$work/log" 2>&1 || {
    tail -n 60 "$work/log"; echo "fuzz target $t failed (inputs in $work)"; exit 1; }
  echo "$t: $(grep -o 'Done [0-9]* runs' "$work/log" | tail -n1) in $(( $(date +%s) - start ))s"
  rm -rf "$work"
done
