# Sourced by the other scripts (from the repository root): makes sure the
# virtual environment .venv exists, puts its bin/ first on PATH and sets $py
# to its interpreter. The system interpreter only creates the environment;
# nothing is ever installed into it, so a Debian Python that refuses pip
# installs (externally-managed-environment) works as well as any other.
#
# ZELK_PYTHON names the interpreter to create it from (default: python3.11 if
# there is one, else python3). The module builds for the CPython versions
# that pyproject.toml's classifiers name (3.11 to 3.13).

zelk_root="$PWD"
py="$zelk_root/.venv/bin/python"

# The CPython versions the module is built and tested for, oldest first.
mapfile -t zelk_python_versions < <(sed -n 's/^ *"Programming Language :: Python :: \(3\.[0-9]*\)",\{0,1\}$/\1/p' "$zelk_root/pyproject.toml")

# "3.12" for an interpreter that runs and is a CPython this module supports
# (with the interpreter lock: the module relies on it), else nothing.
python_version_of() {
  local v
  v=$("$1" -c 'import sys, sysconfig
if sys.implementation.name == "cpython" and not sysconfig.get_config_var("Py_GIL_DISABLED"):
    print("%d.%d" % sys.version_info[:2])' 2>/dev/null) || return 1
  [[ " ${zelk_python_versions[*]} " == *" $v "* ]] && echo "$v"
}

# The interpreter of one supported version ("3.12"): python3.12 on PATH, else
# the newest pyenv build of it; the interpreter itself, never a pyenv shim or a
# virtual environment. A pyenv shim for a version that is not selected exists
# on PATH but does not run, so each candidate is tried.
find_python() {
  local v="$1" c
  local candidates=()
  c=$(command -v "python$v" 2>/dev/null) && candidates+=("$c")
  local pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
  mapfile -t -O ${#candidates[@]} candidates < <(ls -d "$pyenv_root"/versions/"$v".*/bin/"python$v" 2>/dev/null | sort -rV)
  for c in "${candidates[@]}"; do
    if [ "$(python_version_of "$c")" = "$v" ]; then
      "$c" -c 'import sys; print(sys._base_executable)'  # not a shim's or a venv's
      return 0
    fi
  done
  return 1
}

# An interpreter named as "3.12", "cp312" or a path, or the error.
python_named() {
  local name="$1" v
  case "$name" in
    cp3*) name="3.${name#cp3}" ;;
  esac
  case "$name" in
    */*)
      v=$(python_version_of "$name") || true
      if [ -z "$v" ]; then
        echo "$name is not a CPython of ${zelk_python_versions[*]}" >&2
        return 1
      fi
      "$name" -c 'import sys; print(sys._base_executable)' ;;
    *)
      if ! find_python "$name"; then
        echo "no CPython $name found (on PATH as python$name or under pyenv; known versions: ${zelk_python_versions[*]})" >&2
        return 1
      fi ;;
  esac
}

# The interpreters to build and check wheels for, one a line: those named, or
# else one of each supported version that is found (a note for each missing).
wheel_pythons() {
  local name v found=0
  if [ $# -gt 0 ]; then
    for name in "$@"; do python_named "$name" || return 1; done
    return 0
  fi
  for v in "${zelk_python_versions[@]}"; do
    if find_python "$v"; then
      found=1
    else
      echo "no CPython $v found (python$v on PATH or under pyenv): no wheel for it" >&2
    fi
  done
  if [ $found -eq 0 ]; then
    echo "no CPython of ${zelk_python_versions[*]} found; name one: /path/to/python3.X" >&2
    return 1
  fi
}

# The wheel tag of an interpreter's version: cp312.
python_tag() {
  local v
  v=$(python_version_of "$1")
  echo "cp${v/./}"
}

# Makes the virtual environment $2 from interpreter $1. Debian leaves out
# ensurepip, which venv needs, unless python3-venv is in.
make_venv() {
  rm -rf "$2"
  if ! "$1" -m venv "$2" >/dev/null 2>&1; then
    rm -rf "$2"
    bash "$zelk_root/scripts/apt-install.sh" python3-venv
    "$1" -m venv "$2"
  fi
}

venv_usable() {
  [ -x "$py" ] && "$py" -c 'import pip' >/dev/null 2>&1 && python_version_of "$py" >/dev/null &&
    { [ -z "${ZELK_PYTHON:-}" ] || [ "$(python_version_of "$py")" = "$(python_version_of "$ZELK_PYTHON")" ]; }
}

if ! venv_usable; then
  base="${ZELK_PYTHON:-$(find_python 3.11 || command -v python3 || true)}"
  if [ -z "$base" ] || ! python_version_of "$base" >/dev/null; then
    echo "zelk_graph needs CPython ${zelk_python_versions[*]}; set ZELK_PYTHON=/path/to/python3.11" >&2
    exit 1
  fi
  echo "venv: creating .venv from $base"
  make_venv "$base" .venv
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
# whatever its PATH holds. Into .venv, or into the environment whose
# interpreter is named.
install_build_tools() {
  local target="${1:-$py}" reqs
  reqs=$("$py" -c 'import tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]))')
  mapfile -t reqs <<<"$reqs"
  "$target" -m pip install -q --disable-pip-version-check "${reqs[@]}" "cmake>=3.24" ninja
}
