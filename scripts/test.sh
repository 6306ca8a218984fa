#!/usr/bin/env bash
# Runs the whole test suite: the core library's C++ tests, then the Python
# tests against the installed module. Run scripts/setup.sh first.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build/core-tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_BUILD_CORE_TESTS=ON >/dev/null
cmake --build build/core-tests --target zelk_core_tests
build/core-tests/zelk-core/zelk_core_tests

python3 -m pytest -q "$@"
