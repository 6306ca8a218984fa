#!/usr/bin/env bash
# Builds the core tests and the module with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the whole test suite against them.
# Any sanitizer report fails the run. Arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/apt-install.sh g++ pkg-config rapidjson-dev libicu-dev libabsl-dev libxxhash-dev
# The venv's CMake, Ninja and test packages; the module under test is the
# sanitizer build, which PYTHONPATH puts ahead of any installed one (and the
# run checks that it is the one imported).
source scripts/venv.sh
install_build_tools
install_extras test

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_SANITIZE=ON -DZELK_BUILD_CORE_TESTS=ON >/dev/null
cmake --build build/asan

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The interpreter itself is not built with the sanitizers and keeps memory
# until exit by design, so leak detection is left to the leak tests.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:halt_on_error=1:exitcode=86

fail() { echo "sanitize: FAIL: $*" >&2; exit 1; }
# Whatever runs below must be the sanitizer build: a binary or module that
# does not need the sanitizer runtimes was built without them.
instrumented() {
  local deps
  deps=$(readelf -d "$1") || fail "cannot read $1"
  grep -q 'NEEDED.*\[libasan\.so' <<<"$deps" && grep -q 'NEEDED.*\[libubsan\.so' <<<"$deps"
}
core_tests=build/asan/zelk-core/zelk_core_tests
[ -x "$core_tests" ] || fail "no core tests at $core_tests"
instrumented "$core_tests" || fail "$core_tests is not built with AddressSanitizer and UndefinedBehaviorSanitizer"

# The module under test comes from the sanitizer build tree, and the
# companion package from this checkout, ahead of the copies installed in
# .venv; the interpreter loads the sanitizer runtimes first.
module_dir="$PWD/build/asan/zelk-ffi"
runtime="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
for lib in ${runtime//:/ }; do
  [ -f "$lib" ] || fail "no sanitizer runtime at $lib"
done
under_test() {
  LD_PRELOAD="$runtime" PYTHONPATH="$module_dir:$PWD/python" ZELK_SANITIZED=1 "$@"
}
# The same interpreter, environment and directory as the test run below.
paths=$(under_test "$py" -c 'import zelk_graph, zelk; print(zelk_graph.__file__); print(zelk.__file__)') ||
  fail "the sanitizer build of zelk_graph does not import"
{ read -r so; read -r companion; } <<<"$paths"
case "$so" in
  "$module_dir"/*) ;;
  *) fail "zelk_graph was imported from $so, not from the sanitizer build in $module_dir" ;;
esac
case "$companion" in
  "$PWD/python/zelk/"*) ;;
  *) fail "zelk was imported from $companion, not from $PWD/python" ;;
esac
instrumented "$so" || fail "$so is not built with AddressSanitizer and UndefinedBehaviorSanitizer"

"$core_tests"
echo "sanitize: the test suite against $so"
under_test "$py" -m pytest -q -p no:cacheprovider "$@"
