#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each one over its
# seed corpus for the given number of seconds (default 12), one after the
# other. Any crash, leak, timeout, out-of-memory or sanitizer report fails the
# run, as does a token hash from the seed snapshots showing up in any output.
#
#   bash scripts/fuzz.sh [seconds-per-target]
#
# New inputs the fuzzer keeps go to build/fuzz/corpus/<target>/ (not
# committed); a failing input is saved as build/fuzz/artifacts/<target>-*.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-12}"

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

# Token hashes planted in the seed snapshots; no output may ever show them.
planted_hashes=$(grep -v '^#' fuzz/planted_token_hashes.txt)

status=0
mkdir -p "$build/artifacts" "$build/logs"
for bin in "$build"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin"); name=${name#fuzz_}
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
  grep -E '^stat::number_of_executed_units' "$log" | sed "s/^/fuzz: $name /"
  for h in $planted_hashes; do
    if grep -rqF -- "$h" "$log"; then
      echo "fuzz: $name printed a planted token hash ($log)"
      status=1
    fi
  done
done
exit $status
