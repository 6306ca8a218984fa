#!/usr/bin/env bash
# Checks that the wheels from scripts/build_wheel.sh stand on their own: it
# builds them, and installs each with the "test" extra into a new virtual
# environment of its own CPython version under /tmp, and then, from a
# directory outside this checkout,
#  - finds the module in that environment and nowhere else;
#  - reads the module's RUNPATH, which must point into zelk_graph.libs/;
#  - resolves every library the module and its bundled libraries need (ldd,
#    which must succeed on each) and every library the loaded process maps:
#    each must be a base system library (glibc, libstdc++, libgcc_s) or one
#    of the wheel's own;
#  - runs a part of the test suite against the installed module (all of it
#    with --full; other arguments go to pytest).
#
#   bash scripts/check_wheel.sh [--python V]... [--wheel FILE]... [--full] [pytest arguments]
#
# Without --python, a wheel is built and checked for each CPython 3.11, 3.12
# and 3.13 found (python3.X on PATH or under pyenv); --python 3.13 (or cp313,
# or /path/to/python3.13) builds and checks that version only, and may be
# given more than once. --wheel checks a wheel already built (here or
# elsewhere) instead of building one, with the CPython its tag names. Each
# wheel is checked in full before the next; the run fails if any wheel does.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"

full=()
wheels=()
names=()
while [ $# -gt 0 ]; do
  case "$1" in
    --full) full=(--full); shift ;;
    --wheel) wheels+=("$(realpath "$2")"); shift 2 ;;
    --python) names+=("$2"); shift 2 ;;
    *) break ;;
  esac
done

# What finds the interpreters and makes environments (it also makes sure
# .venv exists, which no environment below is made from).
source scripts/venv.sh

if [ ${#wheels[@]} -eq 0 ]; then
  bash scripts/build_wheel.sh "${names[@]}"
  list=$(wheel_pythons "${names[@]}" 2>/dev/null)  # build_wheel.sh has said which are missing
  mapfile -t pythons <<<"$list"
  for python in "${pythons[@]}"; do
    built=(dist/zelk_graph-*-"$(python_tag "$python")"-*.whl)
    wheels+=("$repo/${built[0]}")
  done
fi

# Several wheels: each is checked by a run of its own, one after the other.
if [ ${#wheels[@]} -gt 1 ]; then
  failed=()
  for wheel in "${wheels[@]}"; do
    bash scripts/check_wheel.sh --wheel "$wheel" "${full[@]}" "$@" || failed+=("$(basename "$wheel")")
  done
  if [ ${#failed[@]} -gt 0 ]; then
    echo "check: FAILED: ${failed[*]}" >&2
    exit 1
  fi
  echo "check: all ${#wheels[@]} wheels passed"
  exit 0
fi
wheel="${wheels[0]}"

# The new environment is made from an interpreter of the version the wheel's
# Python tag names (zelk_graph-0.1.0-cp313-cp313-...), never from .venv.
tag=$(basename "$wheel" | cut -d- -f3)
base=$(python_named "$tag")
work=$(mktemp -d /tmp/zelk-wheel-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "check: new environment $work/venv from $base"
make_venv "$base" "$work/venv"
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
  # A library ldd cannot read is a failure, not a library with no needs.
  rc=0
  needed=$(ldd "$f" 2>"$work/ldd.err") || rc=$?
  if [ $rc -ne 0 ]; then
    fail "ldd failed on $(basename "$f") (exit $rc): $(sed 's/^[[:space:]]*//' "$work/ldd.err")"
    continue
  fi
  while read -r line; do
    case "$line" in ""|*"statically linked"*) continue ;; esac  # needs no library at all
    name=$(echo "$line" | awk '{print $1}')
    path=$(echo "$line" | awk '$2 == "=>" {print $3}')
    if [ "$path" = "not" ]; then fail "$(basename "$f"): $name not found"; continue; fi
    system_lib "$name" && continue
    case "$path" in
      "$libs"/*) ;;
      "") fail "$(basename "$f"): $line" ;;
      *) fail "$(basename "$f"): $name resolves outside the wheel, to $path" ;;
    esac
  done <<<"$needed"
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

if [ ${#full[@]} -gt 0 ]; then
  tests=("$repo/tests")
else
  # The examples end to end, the stubs against the module (mypy's stubtest),
  # snapshots written and read back, and retrieval, which goes through ICU.
  tests=("$repo/tests/test_examples.py" "$repo/tests/test_stubs.py" "$repo/tests/test_snapshots.py"
         "$repo/tests/test_retrieval.py" "$repo/tests/test_signatures_agree.py")
fi
echo "check: the test suite against the installed $tag wheel: ${tests[*]#$repo/}"
"$vpy" -m pytest -q -p no:cacheprovider "${tests[@]}" "$@"
