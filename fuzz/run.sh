#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each over its seed corpus fuzz/corpus/<name>/ for a fixed number of runs with
# a fixed seed, JOBS targets at a time. Any crash, leak, time-out, oversized allocation,
# failed check or sanitizer report fails the run; the input that did it is kept and its
# path printed.
#
#   fuzz/run.sh                       the short deterministic run of every target (CI)
#   fuzz/run.sh search_fuzz tcp_frame_fuzz      only these targets
#   FUZZ_RUNS=-1 FUZZ_TIME=1800 fuzz/run.sh     the long run: every target for 30 minutes
#                                               (no run limit); add FUZZ_SEED=0 for a new
#                                               random seed each time
#   FUZZ_KEEP=dir fuzz/run.sh ...     keeps each target's grown corpus in dir/<name>/
#   FUZZ_BUILD=dir fuzz/run.sh ...    builds in dir instead of build-fuzz
#   FUZZ_BUILD_ONLY=1 fuzz/run.sh     builds the targets and runs none
#
# A finding is reproduced with build-fuzz/fuzz/<name>_fuzz <input>. After fixing it, add
# the input to fuzz/corpus/<name>/ (or to a unit test).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${FUZZ_RUNS:-10000}
maxtime=${FUZZ_TIME:-60}
seed=${FUZZ_SEED:-1}
jobs=${JOBS:-$(nproc)}
build=${FUZZ_BUILD:-build-fuzz}
case $build in /*) ;; *) build=$root/$build ;; esac
ls fuzz/*_fuzz.cpp >/dev/null 2>&1 || { echo "no fuzz targets"; exit 0; }

# Targets whose single run costs far more than the others (a settings file written
# and synced, a description of thousands of elements parsed and copied, a
# conversation of overlay requests run until every one times out, an HTTP source
# talking to a server over loopback, a record list saved and loaded back, a
# servant's whole conversation) get fewer runs in the short run: each target's
# share of it stays within about 20 seconds of a processor.
declare -A short_runs=([settings_file_fuzz]=2000 [xml_reader_fuzz]=3000 [overlay_reply_fuzz]=3000
  [http_response_fuzz]=800 [file_record_fuzz]=5000 [servant_fuzz]=3000)

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DTESSMAR_SANITIZE=fuzzer \
  -DTESSMAR_FUZZ=ON -DTESSMAR_TESTS=OFF -DTESSMAR_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_all
[ -z "${FUZZ_BUILD_ONLY:-}" ] || exit 0

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=($(cd fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//'))

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
runs_given=${FUZZ_RUNS+set}
# libFuzzer rereads the corpus directory every second and purges the
# allocator's caches at wall-clock moments; either moves what the target
# allocates next to other addresses, and code that orders or looks up by
# address (peers, uploads) then takes other paths, so two runs with one seed
# part. The corpus is a private copy, so nothing is missed by not rereading
# it; the long run keeps the purge, which bounds its memory.
replay="-reload=0"
[ "$runs" = -1 ] || replay="$replay -purge_allocator_interval=-1"
export root build runs runs_given maxtime seed replay
export short_list="$(for t in "${!short_runs[@]}"; do echo "$t=${short_runs[$t]}"; done)"

# run_one TARGET: one target over a copy of its seed corpus; prints one summary line.
run_one() {
  local t=$1 name=${1%_fuzz} n=$runs work start line
  if [ -z "$runs_given" ]; then
    line=$(grep "^$t=" <<<"$short_list" || true)
    [ -z "$line" ] || n=${line#*=}
  fi
  work=$(mktemp -d)
  mkdir -p "$work/corpus"
  [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name/." "$work/corpus/"
  start=$(date +%s)
  if ! (cd "$work" && "$build/fuzz/$t" -runs="$n" -seed="$seed" -max_total_time="$maxtime" \
        -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 -max_len=65536 $replay \
        -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus") >"$work/log" 2>&1; then
    tail -n 80 "$work/log"
    echo "FAILED $t (log and input in $work)"
    return 1
  fi
  echo "$t: $(grep -o 'Done [0-9]* runs' "$work/log" | tail -n1) in $(($(date +%s) - start))s," \
    "$(grep -o 'corp: [0-9]*/[0-9a-zA-Z]*' "$work/log" | tail -n1)," \
    "$(grep -o 'cov: [0-9]*' "$work/log" | tail -n1)," \
    "$(grep -o 'Seed: [0-9]*' "$work/log" | head -n1)"
  if [ -n "${FUZZ_KEEP:-}" ]; then
    mkdir -p "$FUZZ_KEEP/$name" && cp -r "$work/corpus/." "$FUZZ_KEEP/$name/"
  fi
  rm -rf "$work"
}
export -f run_one

start=$(date +%s)
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}' || {
  echo "fuzz runs failed"; exit 1; }
echo "fuzz runs passed in $(($(date +%s) - start))s"
