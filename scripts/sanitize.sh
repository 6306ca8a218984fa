#!/usr/bin/env bash
# Builds the core tests and the module with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the whole test suite against them.
# Any sanitizer report fails the run. Arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/apt-install.sh g++ pkg-config rapidjson-dev libicu-dev libabsl-dev libxxhash-dev
# The venv's CMake, Ninja and test packages; the module under test is the
# sanitizer build, which PYTHONPATH puts ahead of any installed one.
source scripts/venv.sh
install_build_tools
install_extras test

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_SANITIZE=ON -DZELK_BUILD_CORE_TESTS=ON >/dev/null
cmake --build build/asan

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The interpreter itself is not built with the sanitizers and keeps memory
# until exit by design, so leak detection is left to the leak tests.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:halt_on_error=1:exitcode=86
build/asan/zelk-core/zelk_core_tests

runtime="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
LD_PRELOAD="$runtime" PYTHONPATH="$PWD/build/asan/zelk-ffi" ZELK_SANITIZED=1 \
  "$py" -m pytest -q -p no:cacheprovider "$@"
