#!/usr/bin/env bash
# Builds and runs the whole test suite: a plain build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build, a ThreadSanitizer build of the threaded tests,
# and short deterministic fuzz runs. Fails when anything fails.
#
# The stages overlap: while one build's tests run, the next build compiles at
# the lowest priority, so it takes only the time the tests leave over (most
# process tests wait on real-time timers) and never starves their clients.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
logs=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$logs"' EXIT

# The builds that run the tests compile the libraries' sources in batches
# (TESSMAR_BATCH, cmake/Subsystem.cmake); the fuzz build compiles each alone.
configure() {  # configure DIR SANITIZER [cmake args...]
  local dir=$1 sanitizer=$2; shift 2
  cmake -S . -B "$dir" -G Ninja -DTESSMAR_SANITIZE="$sanitizer" -DTESSMAR_TESTS=ON -DTESSMAR_BENCH=OFF \
    -DTESSMAR_BATCH=ON "$@" >/dev/null
}

stage() { echo; echo "=== $* === (${SECONDS} s)"; }

# Starts a command at the lowest priority with its output kept aside; finish NAME
# waits for it, prints its output and fails when it failed.
declare -A background=()
start() {  # start NAME COMMAND...
  local name=$1; shift
  nice -n 19 "$@" >"$logs/$name" 2>&1 &
  background[$name]=$!
}
finish() {  # finish NAME
  local status=0
  wait "${background[$1]}" || status=$?
  cat "$logs/$1"
  [ "$status" -eq 0 ] || { echo "$1 failed ($status)"; exit "$status"; }
}

# A stage whose tests fail does not stop the later stages: every failure of
# the run is shown, and the run fails at its end.
# Tests share the processors by quarters (tests/CMakeLists.txt): one declared
# waiting (its clients wait on real-time timers) takes a quarter, any other a
# whole processor, so the waiting ones run side by side beside those that
# need the processor.
failed=()
quarters=$logs/quarters.json
printf '{"version": {"major": 1, "minor": 0}, "local": [{"quarters": [{"id": "0", "slots": %d}]}]}\n' \
  $((4 * jobs)) >"$quarters"
run_tests() {  # run_tests DIR TIMEOUT [ctest args...]
  local dir=$1 timeout=$2; shift 2
  (cd "$dir" && ctest -j $((4 * jobs)) --resource-spec-file "$quarters" --output-on-failure \
    --no-tests=error --timeout "$timeout" "$@") 2>&1 | tee "$logs/ctest-$dir" || failed+=("$dir")
}

# A failure's report scrolls far up a long run: its end repeats, for each stage
# that failed, which tests failed and the first lines of each failed check.
recall_failures() {  # recall_failures DIR
  local log="$logs/ctest-$1"
  [ -f "$log" ] || return 0
  echo; echo "--- $1: what failed ---"
  grep -E -A6 '(: Failure$|^\[  FAILED  \] [^ ]+\.[^ ]+ \(|runtime error|ERROR: (Address|Thread|Leak)Sanitizer|WARNING: ThreadSanitizer)' "$log" |
    head -n 80
  sed -n '/The following tests FAILED:/,$p' "$log" | head -n 40
}

# The sanitizer stages run the plain stage's tests again: its measured times
# let ctest start the longest first there, so no long test starts last and
# runs on while the other slots stand empty. Where a program's tests run in
# one process, the program's time is the sum of theirs.
share_test_times() {  # share_test_times DIR
  python3 scripts/program_costs.py build "$1" ||
    echo "no test times for $1: ctest orders its tests as it finds them"
}

# Test programs (from the plain build) holding a test whose name matches the regex.
threaded_targets() {
  local regex=$1 exe
  for exe in build/tests/*_test; do
    "$exe" --gtest_list_tests 2>/dev/null | awk '/^[^ ]/{suite=$1; next} {print suite $1}' \
      | grep -Eq "$regex" && basename "$exe"
  done
}

stage "plain build"
# Line tables are all a failure's report needs; full debug information would
# cost a tenth of the libraries' compile and leave their code as it is.
configure build "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build build -j "$jobs"

# The instrumented build links the plain build's compiled test code
# (tests/CMakeLists.txt): it compiles only the product and the helpers.
# The later builds follow it one after another, each at the lowest priority
# from the moment the one before ends: the plain tests leave about half the
# processors' time over, and a build that waited for the next stage would
# leave it unused.
configure build-asan address -DTESSMAR_TEST_OBJECTS="$PWD/build"
start asan-build cmake --build build-asan -j "$jobs"
after=(bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; shift; exec "$@"' _)
tsan_regex=""
[ -f tests/tsan.regex ] && tsan_regex=$(tr -d '\n' < tests/tsan.regex)
if [ -n "$tsan_regex" ]; then
  mapfile -t tsan_targets < <(threaded_targets "$tsan_regex")
  configure build-tsan thread
  start tsan-build "${after[@]}" "${background[asan-build]}" \
    cmake --build build-tsan -j "$jobs" --target "${tsan_targets[@]}"
fi
if [ -x fuzz/run.sh ]; then
  start fuzz-build "${after[@]}" "${background[tsan-build]:-${background[asan-build]}}" env FUZZ_BUILD_ONLY=1 fuzz/run.sh
fi
stage "plain tests"
run_tests build 300

stage "address + undefined sanitizer build"
finish asan-build
stage "address + undefined sanitizer tests"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
share_test_times build-asan
run_tests build-asan 600

if [ -n "$tsan_regex" ]; then
  stage "thread sanitizer build"
  finish tsan-build
  stage "thread sanitizer tests"
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  share_test_times build-tsan
  run_tests build-tsan 600 -R "$tsan_regex"
fi

if [ -x fuzz/run.sh ]; then
  stage "fuzz runs"
  finish fuzz-build
  fuzz/run.sh || failed+=(fuzz)
fi
echo
for dir in "${failed[@]}"; do recall_failures "$dir"; done
if [ ${#failed[@]} -gt 0 ]; then
  echo "tests failed in: ${failed[*]} (${SECONDS} s)"
  exit 1
fi
echo "all test stages passed (${SECONDS} s)"
