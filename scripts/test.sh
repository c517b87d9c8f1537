#!/usr/bin/env bash
# Builds and runs the whole test suite: a plain build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build, a ThreadSanitizer build of the threaded tests,
# and short deterministic fuzz runs. Fails when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

build() {  # build DIR SANITIZER
  cmake -S . -B "$1" -G Ninja -DTESSMAR_SANITIZE="$2" -DTESSMAR_BENCH=OFF >/dev/null
  cmake --build "$1" -j "$jobs"
}

stage() { echo; echo "=== $* ==="; }

stage "plain build"
build build ""
(cd build && ctest -j "$jobs" --output-on-failure --no-tests=error --timeout 300)

stage "address + undefined sanitizer build"
build build-asan address
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest -j "$jobs" --output-on-failure --no-tests=error --timeout 600)

# Test programs (from the plain build) holding a test whose name matches the regex.
threaded_targets() {
  local regex=$1 exe
  for exe in build/tests/*_test; do
    "$exe" --gtest_list_tests 2>/dev/null | awk '/^[^ ]/{suite=$1; next} {print suite $1}' \
      | grep -Eq "$regex" && basename "$exe"
  done
}

if [ -f tests/tsan.regex ]; then
  stage "thread sanitizer build"
  regex=$(tr -d '\n' < tests/tsan.regex)
  mapfile -t targets < <(threaded_targets "$regex")
  cmake -S . -B build-tsan -G Ninja -DTESSMAR_SANITIZE=thread -DTESSMAR_BENCH=OFF >/dev/null
  cmake --build build-tsan -j "$jobs" --target "${targets[@]}"
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  (cd build-tsan && ctest -j "$jobs" --output-on-failure --no-tests=error --timeout 600 -R "$regex")
fi

if [ -x fuzz/run.sh ]; then
  stage "fuzz runs"
  fuzz/run.sh
fi
echo
echo "all test stages passed"
