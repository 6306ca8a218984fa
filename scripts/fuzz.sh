#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each one over its
# seed corpus for the given number of seconds (default 12), one after the
# other. Any crash, leak, timeout, out-of-memory or sanitizer report fails the
# run, as does a target that is missing from the build or that ran no input.
#
#   bash scripts/fuzz.sh [seconds-per-target]
#
# The targets are the fuzz/fuzz_<name>.cpp files, each declared in
# fuzz/CMakeLists.txt; every one must be built and run. The snapshot
# targets refuse, in process, any refusal text that copies a run of the input
# long enough to hold a token hash; the seed snapshots carry the hashes of
# fuzz/planted_token_hashes.txt so that this is tried from the first input.
#
# New inputs the fuzzer keeps go to build/fuzz/corpus/<target>/ (not
# committed); a failing input is saved as build/fuzz/artifacts/<target>-*.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-12}"

fail() { echo "fuzz: FAIL: $*" >&2; exit 1; }

# The targets: one per fuzz_<name>.cpp, each declared with
# zelk_fuzz_target(<name>). A source without a declaration, a declaration
# without a source, or either without its binary means a decoder goes
# unfuzzed.
mapfile -t sources < <(cd fuzz && ls fuzz_*.cpp 2>/dev/null | sed 's/^fuzz_//; s/\.cpp$//' | sort)
mapfile -t declared < <(sed -n 's/^[[:space:]]*zelk_fuzz_target(\([A-Za-z0-9_]*\)).*/\1/p' fuzz/CMakeLists.txt | sort)
[ ${#sources[@]} -gt 0 ] || fail "no fuzz/fuzz_*.cpp target sources"
[ "${sources[*]}" = "${declared[*]}" ] ||
  fail "fuzz/CMakeLists.txt declares targets (${declared[*]}) other than the sources fuzz/fuzz_*.cpp (${sources[*]})"
for name in "${sources[@]}"; do
  [ -n "$(ls -A "fuzz/corpus/$name" 2>/dev/null)" ] || fail "no seed corpus in fuzz/corpus/$name"
done
# The seed snapshots must still carry every planted token hash.
mapfile -t planted < <(grep -v '^#' fuzz/planted_token_hashes.txt | grep -v '^[[:space:]]*$')
[ ${#planted[@]} -gt 0 ] || fail "fuzz/planted_token_hashes.txt lists no token hash"
for h in "${planted[@]}"; do
  for name in snapshot_binary snapshot_json; do
    grep -rqF -- "$h" "fuzz/corpus/$name" || fail "no seed of $name carries the planted token hash $h"
  done
done

# clang and libFuzzer's runtime, plus the core library's build dependencies
# in case scripts/setup.sh has not run.
bash scripts/apt-install.sh clang libclang-rt-14-dev g++ pkg-config rapidjson-dev libicu-dev libabsl-dev libxxhash-dev
# CMake and Ninja from the venv, as every other build here.
source scripts/venv.sh
install_build_tools

build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build"
for name in "${sources[@]}"; do
  [ -x "$build/fuzz/fuzz_$name" ] || fail "the build made no $build/fuzz/fuzz_$name"
done
echo "fuzz: ${#sources[@]} targets: ${sources[*]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Longest input per target: a binary snapshot with a few embedded nodes needs
# room; texts and queries do not.
max_len_of() {
  case "$1" in
    snapshot_binary|snapshot_json) echo 65536 ;;
    tokenizer) echo 4096 ;;
    *) echo 16384 ;;
  esac
}

status=0
mkdir -p "$build/artifacts" "$build/logs"
for name in "${sources[@]}"; do
  bin="$build/fuzz/fuzz_$name"
  work="$build/corpus/$name"
  log="$build/logs/$name.log"
  mkdir -p "$work"
  echo "fuzz: $name for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -max_len="$(max_len_of "$name")" -timeout=10 \
       -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
       "$work" "fuzz/corpus/$name" >"$log" 2>&1; then
    echo "fuzz: $name FAILED; the end of $log:"
    tail -n 60 "$log"
    status=1
    continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)
  if [ -z "$runs" ] || [ "$runs" -eq 0 ]; then
    echo "fuzz: $name ran no input; the end of $log:"
    tail -n 20 "$log"
    status=1
    continue
  fi
  echo "fuzz: $name ran $runs inputs"
done
[ $status -eq 0 ] || echo "fuzz: FAIL: a target failed (above)" >&2
exit $status
