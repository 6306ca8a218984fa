#!/usr/bin/env bash
# Builds and runs the dot-product kernel benchmark with the library's flags.
# (-Wno-uninitialized: GCC 12's AVX-512 gather header trips it.)
# Usage: bench/kernel_bench.sh [vectors (100000)] [rounds (7)]
set -euo pipefail
cd "$(dirname "$0")/.."
out="${TMPDIR:-/tmp}/zelk_kernel_bench"
g++ -std=c++20 -O2 -ffp-contract=off -Wall -Wextra -Werror -Wno-uninitialized -Izelk-core/src \
    bench/kernel_bench.cpp zelk-core/src/retrieval/vector_kernel.cpp zelk-core/src/concurrency/parallel.cpp -o "$out"
"$out" "$@"
