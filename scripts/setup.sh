#!/usr/bin/env bash
# Installs whatever this machine is missing to build and test zelk_graph:
# the Debian build dependencies, the Python packages for tests and
# benchmarks, and the package itself.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(g++ pkg-config rapidjson-dev libicu-dev libabsl-dev)
missing=()
for p in "${DEBIAN_PACKAGES[@]}" ${ZELK_EXTRA_DEBIAN_PACKAGES:-}; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

python3 -m pip install -q --disable-pip-version-check -r requirements-dev.txt
python3 -m pip install -q --disable-pip-version-check .
