#!/usr/bin/env bash
# Builds everything and runs every test: the format check, the main build (every label), the Windows
# agent cross-built with MinGW-w64 and its tests under Wine, the whole suite again under
# AddressSanitizer + UndefinedBehaviorSanitizer (every label, the programs the tests start included),
# and bounded fuzzer runs. Each stage is one block below; a stage adds its counts with tally or
# ctest_tally. Ends with one summary line; exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh || exit 1
jobs=${QUELLMAR_JOBS:-$(nproc)}
fuzz_secs=${QUELLMAR_FUZZ_SECONDS:-20}
passed=0
failed=0
failures=()

note() { printf '\n== %s\n' "$*"; }
tally() {  # name status
  if [ "$2" -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); failures+=("$1"); fi
}
ctest_tally() {  # name log status
  local line p f
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of' "$2" | tail -n 1)
  if [ -n "$line" ]; then
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    p=$(( $(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line") - f ))
    passed=$((passed + p)); failed=$((failed + f))
    [ "$f" -eq 0 ] || failures+=("$1")
  fi
  if [ "$3" -ne 0 ] && { [ -z "$line" ] || [ "$f" -eq 0 ]; }; then failed=$((failed + 1)); failures+=("$1"); fi
}

note "format check"
files=$(git ls-files '*.cpp' '*.h' '*.cc')
if [ -n "$files" ]; then
  clang-format --dry-run --Werror $files
  tally format $?
fi

# build_and_test NAME DIR [CMAKE ARGS...]: configures DIR, builds every target and runs every test,
# with the variables of the array test_env set for the tests.
test_env=()
build_and_test() {
  local name=$1 dir=$2
  shift 2
  note "build ($name)"
  if cmake -S . -B "$dir" -G Ninja "$@" >/dev/null && cmake --build "$dir" -j "$jobs"; then
    note "tests ($name build, every label)"
    env "${test_env[@]}" ctest --test-dir "$dir" --output-on-failure -j "$jobs" 2>&1 | tee "$dir/ctest.log"
    ctest_tally "$name-tests" "$dir/ctest.log" "${PIPESTATUS[0]}"
  else
    tally "build-$name" 1
  fi
}

build_and_test main build -DCMAKE_BUILD_TYPE=RelWithDebInfo

note "build (Windows agent, MinGW-w64; the libraries are built once and cached)"
# The libraries' prefix and Wine's prefix live outside the clone, so later runs reuse them.
mingw_cache=${QUELLMAR_MINGW_CACHE:-/var/cache/quellmar-mingw}
if prefix=$(./scripts/build-mingw-libs.sh --cache "$mingw_cache" --jobs "$jobs" | tail -n 1) && [ -n "$prefix" ] \
  && cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/x86_64-w64-mingw32.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELLMAR_MINGW_PREFIX="$prefix" \
    -DQUELLMAR_HOST_AGENT="$PWD/build/bin/quellmar-agent" -DQUELLMAR_WINEPREFIX="$mingw_cache/wine-prefix" >/dev/null \
  && cmake --build build-win -j "$jobs"; then
  note "tests of the Windows agent under Wine"
  ctest --test-dir build-win -L windows --output-on-failure -j "$jobs" 2>&1 | tee build-win/ctest.log
  ctest_tally windows-tests build-win/ctest.log "${PIPESTATUS[0]}"
else
  tally build-windows 1
fi

# The programs the tests start (the agent, the desktop program) are the sanitized builds too and
# inherit these settings, so a finding in a child process fails its test as well.
test_env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
build_and_test sanitizers build-asan -DCMAKE_BUILD_TYPE=Debug -DQUELLMAR_SANITIZE=ON -DQUELLMAR_BENCH=OFF
test_env=()

note "build (fuzzers, clang)"
if CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELLMAR_FUZZ=ON >/dev/null \
  && cmake --build build-fuzz -j "$jobs"; then
  while IFS='=' read -r name corpus; do
    [ -n "$name" ] || continue
    note "fuzz $name (${fuzz_secs}s)"
    work=$(mktemp -d)
    [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
    ./build-fuzz/"$name" -max_total_time="$fuzz_secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      "$work" >"build-fuzz/$name.log" 2>&1
    status=$?
    tail -n 5 "build-fuzz/$name.log"
    rm -rf "$work"
    tally "fuzz-$name" "$status"
  done <build-fuzz/fuzzers.txt
else
  tally build-fuzz 1
fi

echo
if [ "$failed" -ne 0 ]; then echo "failed: ${failures[*]}"; fi
echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
