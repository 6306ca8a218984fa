#!/usr/bin/env bash
# Checks that the wheel from scripts/build_wheel.sh stands on its own: it
# builds the wheel, installs it with the "test" extra into a new virtual
# environment under /tmp, and then, from a directory outside this checkout,
#  - finds the module in that environment and nowhere else;
#  - reads the module's RUNPATH, which must point into zelk_graph.libs/;
#  - resolves every library the module and its bundled libraries need (ldd)
#    and every library the loaded process maps: each must be a base system
#    library (glibc, libstdc++, libgcc_s) or one of the wheel's own;
#  - runs a part of the test suite against the installed module (all of it
#    with --full; other arguments go to pytest).
#
#   bash scripts/check_wheel.sh [--wheel FILE] [--full] [pytest arguments]
#
# --wheel checks a wheel already built (here or elsewhere) instead of
# building one.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"

full=0
wheel=""
while [ $# -gt 0 ]; do
  case "$1" in
    --full) full=1; shift ;;
    --wheel) wheel=$(realpath "$2"); shift 2 ;;
    *) break ;;
  esac
done

if [ -z "$wheel" ]; then
  bash scripts/build_wheel.sh
  wheel=(dist/zelk_graph-*.whl)
  wheel="$repo/${wheel[0]}"
fi
# Made by scripts/setup.sh or scripts/build_wheel.sh; only its base
# interpreter is used below.
source scripts/venv.sh

work=$(mktemp -d /tmp/zelk-wheel-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The environment is made from the interpreter .venv was made from, which is
# the system's or the one ZELK_PYTHON named: never from .venv itself.
base=$("$py" -c 'import sys; print(sys._base_executable)')
echo "check: new environment $work/venv from $base"
"$base" -m venv "$work/venv"
vpy="$work/venv/bin/python"
echo "check: installing $(basename "$wheel")[test] into it"
"$vpy" -m pip install -q --disable-pip-version-check "$wheel[test]"

# Nothing from this checkout or the caller's environment may help the module
# load: no search paths, and the working directory is outside the checkout.
unset PYTHONPATH LD_LIBRARY_PATH LD_PRELOAD
mkdir -p "$work/run"
cd "$work/run"

so=$("$vpy" -c 'import zelk_graph; print(zelk_graph.__file__)')
site=$("$vpy" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
libs="$site/zelk_graph.libs"
case "$so" in
  "$site"/*) echo "check: module at $so" ;;
  *) echo "check: FAIL: zelk_graph was imported from $so, not from $site" >&2; exit 1 ;;
esac

status=0
fail() { echo "check: FAIL: $*" >&2; status=1; }
[ -d "$libs" ] || fail "the wheel has no zelk_graph.libs/"

runpath=$(readelf -d "$so" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p;s/.*(RPATH).*\[\(.*\)\]/\1/p')
echo "check: RUNPATH $runpath"
case "$runpath" in
  *'$ORIGIN/zelk_graph.libs'*) ;;
  *) fail "the module's RUNPATH does not point into zelk_graph.libs" ;;
esac

# glibc, the C++ runtime and the loader: every Linux with a new enough glibc
# has these, and manylinux wheels may not carry them.
system_lib() {
  case "$(basename "$1")" in
    libc.so.*|libm.so.*|libpthread.so.*|libdl.so.*|librt.so.*|ld-linux-x86-64.so.*|libstdc++.so.*|libgcc_s.so.*|linux-vdso.so.*) return 0 ;;
  esac
  return 1
}

shopt -s nullglob
for f in "$so" "$libs"/*; do
  while read -r line; do
    case "$line" in *"statically linked"*) continue ;; esac  # needs no library at all
    name=$(echo "$line" | awk '{print $1}')
    path=$(echo "$line" | awk '$2 == "=>" {print $3}')
    if [ "$path" = "not" ]; then fail "$(basename "$f"): $name not found"; continue; fi
    system_lib "$name" && continue
    case "$path" in
      "$libs"/*) ;;
      "") fail "$(basename "$f"): $line" ;;
      *) fail "$(basename "$f"): $name resolves outside the wheel, to $path" ;;
    esac
  done < <(ldd "$f")
done
[ $status -eq 0 ] &&
  echo "check: ldd: the module and its $(ls "$libs" | wc -l) bundled libraries need nothing outside the wheel but glibc and libstdc++"
shopt -u nullglob

# What the running process really maps because of the module: the shared
# libraries it maps after the import (and a search whose query the ICU
# tokenizer reads) that it had not mapped before. The interpreter's own
# libraries (a distribution's Python may link libz or libexpat) were there
# before the import.
added=$("$vpy" -c '
import sys
def mapped():
    seen = set()
    for line in open("/proc/self/maps"):
        parts = line.split()
        if len(parts) >= 6 and ".so" in parts[5]:
            seen.add(parts[5])
    return seen
before = mapped()
import zelk_graph as z
z.store_deployment_marker("wheel-check")
assert z.check_deployment_marker("wheel-check")
z.hybrid_search("w", "d", "Überprüfung der Größe", [0.0] * 768, 0.5)
print("\n".join(sorted(mapped() - before)))
')
while read -r path; do
  [ -n "$path" ] || continue
  system_lib "$path" && continue
  case "$path" in
    "$libs"/*|"$so") ;;
    *) fail "importing zelk_graph mapped $path, from outside the wheel" ;;
  esac
done <<<"$added"
[ $status -eq 0 ] &&
  echo "check: importing zelk_graph maps $(grep -c "$libs" <<<"$added") libraries, all from zelk_graph.libs"

# A companion Python package beside the module, where this checkout has one.
if [ -d "$repo/python/zelk" ]; then
  "$vpy" -c 'import zelk, sys; assert zelk.__file__.startswith(sys.argv[1]), zelk.__file__' "$site" ||
    fail "the wheel's zelk package does not import from $site"
fi

[ $status -eq 0 ] || exit $status

if [ $full -eq 1 ]; then
  tests=("$repo/tests")
else
  # The examples end to end, the stubs against the module (mypy's stubtest),
  # snapshots written and read back, and retrieval, which goes through ICU.
  tests=("$repo/tests/test_examples.py" "$repo/tests/test_stubs.py" "$repo/tests/test_snapshots.py"
         "$repo/tests/test_retrieval.py" "$repo/tests/test_signatures_agree.py")
fi
echo "check: the test suite against the installed wheel: ${tests[*]#$repo/}"
"$vpy" -m pytest -q -p no:cacheprovider "${tests[@]}" "$@"
