#!/usr/bin/env bash
# Runs the whole test suite: the core library's C++ tests, then the Python
# tests against the module installed in .venv. Run `bash scripts/setup.sh
# test` first; arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! [ -x .venv/bin/python ] || ! .venv/bin/python -c 'import pytest, zelk_graph' 2>/dev/null; then
  echo "test: .venv lacks pytest or zelk_graph; run: bash scripts/setup.sh test" >&2
  exit 1
fi
source scripts/venv.sh

cmake -S . -B build/core-tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_BUILD_CORE_TESTS=ON >/dev/null
cmake --build build/core-tests --target zelk_core_tests
build/core-tests/zelk-core/zelk_core_tests

"$py" -m pytest -q "$@"
