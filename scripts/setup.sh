#!/usr/bin/env bash
# Installs whatever this machine is missing to build and test zelk_graph:
# the Debian build dependencies, the Python packages for tests and
# benchmarks, and the package itself.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/apt-install.sh g++ pkg-config rapidjson-dev libicu-dev libabsl-dev libxxhash-dev

python3 -m pip install -q --disable-pip-version-check -r requirements-dev.txt
python3 -m pip install -q --disable-pip-version-check .
