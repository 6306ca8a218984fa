#!/usr/bin/env bash
# Sets this checkout up to build and use zelk_graph: the Debian build
# dependencies (apt-get, when missing), then a virtual environment .venv at
# the repository root with the build tools and the module in it. The system
# interpreter gets nothing installed.
#
#   bash scripts/setup.sh              # the module alone (it needs nothing else)
#   bash scripts/setup.sh test         # + what the test suite needs (pyproject extra "test")
#   bash scripts/setup.sh bench        # + the benchmarks' peers (extra "bench")
#   bash scripts/setup.sh test bench   # both
#
# ZELK_EXTRAS="test,bench" does the same as the arguments. Afterwards run
# Python as .venv/bin/python (or activate .venv).
set -euo pipefail
cd "$(dirname "$0")/.."

extras=()
IFS=', ' read -r -a from_env <<<"${ZELK_EXTRAS:-}"
for e in "${from_env[@]}" "$@"; do
  case "$e" in
    "") ;;
    test|bench) extras+=("$e") ;;
    *) echo "setup: unknown extra '$e' (known: test, bench)" >&2; exit 2 ;;
  esac
done
target="."
if [ ${#extras[@]} -gt 0 ]; then
  target=".[$(IFS=,; echo "${extras[*]}")]"
fi

echo "setup: [1/4] Debian build packages (installed only where missing)"
bash scripts/apt-install.sh g++ pkg-config rapidjson-dev libicu-dev libabsl-dev libxxhash-dev

echo "setup: [2/4] virtual environment .venv"
source scripts/venv.sh

echo "setup: [3/4] build tools into .venv (scikit-build-core, CMake, Ninja)"
install_build_tools

echo "setup: [4/4] building zelk_graph and installing it into .venv${extras[*]:+ with the extras: ${extras[*]}};"
echo "setup:       compiling the C++ takes a minute or two on 2 cores the first time"
mkdir -p build
log=build/setup-pip.log
# The build tools are the venv's own (no isolated build environment), and
# the build tree build/<wheel tag> is kept, so a second run only recompiles
# what changed. pip -v shows the build's output; only its step lines and
# Ninja's [n/N] counts are shown here, and the whole of it is in $log.
if ! "$py" -m pip install -v --disable-pip-version-check --no-build-isolation "$target" 2>&1 |
     tee "$log" |
     awk '/^ *\*\*\* / || /\[[0-9]+\/[0-9]+\]/ { sub(/^ +/, ""); print "setup:       " $0; fflush() }'; then
  echo "setup: the build or install failed; the end of $log:" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
grep -E '^Successfully installed' "$log" | sed 's/^/setup: /' || true
echo "setup: done; run Python as .venv/bin/python"
