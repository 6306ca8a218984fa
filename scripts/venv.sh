# Sourced by the other scripts (from the repository root): makes sure the
# virtual environment .venv exists, puts its bin/ first on PATH and sets $py
# to its interpreter. The system interpreter only creates the environment;
# nothing is ever installed into it, so a Debian Python that refuses pip
# installs (externally-managed-environment) works as well as any other.
#
# ZELK_PYTHON names the interpreter to create it from (default: python3.11 if
# there is one, else python3). The module is built for CPython 3.11 only.

zelk_root="$PWD"
py="$zelk_root/.venv/bin/python"

venv_usable() {
  [ -x "$py" ] && "$py" -c 'import sys, pip; sys.exit(sys.version_info[:2] != (3, 11))' >/dev/null 2>&1
}

if ! venv_usable; then
  base="${ZELK_PYTHON:-$(command -v python3.11 || command -v python3 || true)}"
  if [ -z "$base" ] || ! "$base" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))' 2>/dev/null; then
    echo "zelk_graph needs CPython 3.11; set ZELK_PYTHON=/path/to/python3.11" >&2
    exit 1
  fi
  echo "venv: creating .venv from $base"
  rm -rf .venv
  if ! "$base" -m venv .venv >/dev/null 2>&1; then
    # Debian leaves out ensurepip, which venv needs, unless python3-venv is in.
    rm -rf .venv
    bash scripts/apt-install.sh python3-venv
    "$base" -m venv .venv
  fi
fi

export PATH="$zelk_root/.venv/bin:$PATH"
export VIRTUAL_ENV="$zelk_root/.venv"

pip_install() {
  "$py" -m pip install -q --disable-pip-version-check "$@"
}

# The packages an extra of pyproject.toml names: pyproject.toml is the one
# list of them.
extra_requirements() {
  "$py" -c '
import sys, tomllib
with open("pyproject.toml", "rb") as f:
    extras = tomllib.load(f)["project"]["optional-dependencies"]
name = sys.argv[1]
if name not in extras:
    sys.exit("no extra %r in pyproject.toml (there are: %s)" % (name, " ".join(extras)))
print("\n".join(extras[name]))
' "$1"
}

# Installs the packages of the named extras without the module itself, for
# runs against a build tree.
install_extras() {
  local name reqs
  for name in "$@"; do
    reqs=$(extra_requirements "$name")
    mapfile -t reqs <<<"$reqs"
    pip_install "${reqs[@]}"
  done
}

# What building the module needs: the build backend pyproject.toml names,
# and CMake and Ninja in the venv, so every machine builds with the same ones
# whatever its PATH holds.
install_build_tools() {
  local reqs
  reqs=$("$py" -c 'import tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]))')
  mapfile -t reqs <<<"$reqs"
  pip_install "${reqs[@]}" "cmake>=3.24" ninja
}
