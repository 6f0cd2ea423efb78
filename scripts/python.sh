#!/usr/bin/env bash
# Prints the path of a free-threaded CPython interpreter, building one if needed.
# Order:
#   1. $PYTHON (must be free-threaded CPython 3.13 or newer);
#   2. when the CPython 3.14 release source is beside the project
#      (../shared/cpython, checksum verified): 3.14 built from it with
#      --disable-gil into the cache (about 5 minutes the first time);
#   3. python3.14t, then python3.13t, on PATH;
#   4. CPython 3.13 built with --disable-gil from the pristine upstream
#      tarball of Debian's python3.13 source package (about 5 minutes).
# `python.sh 3.13` asks for a 3.13 interpreter whatever else is there:
# python3.13t on PATH, else the build of step 4.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

is_free_threaded() {  # interpreter [series]
    "$1" -c 'import sys, sysconfig
want = sys.argv[1] if len(sys.argv) > 1 else ""
ok = sysconfig.get_config_var("Py_GIL_DISABLED") and sys.version_info >= (3, 13)
sys.exit(0 if ok and (not want or "%d.%d" % sys.version_info[:2] == want) else 1)' ${2:+"$2"} 2>/dev/null
}

want=${1:-}
case "$want" in ""|3.13) ;; *) die "usage: $0 [3.13]" ;; esac

if [ -z "$want" ] && [ -n "${PYTHON:-}" ]; then
    is_free_threaded "$PYTHON" || die "PYTHON=$PYTHON is not a free-threaded CPython 3.13 or newer"
    echo "$PYTHON"; exit 0
fi

if [ -n "$want" ]; then
    series=$want
    candidates=("python${want}t")
elif series=3.14 && cpython314_tarball >/dev/null; then
    candidates=()
else
    series=3.13
    candidates=(python3.14t python3.13t)
fi
for cand in "${candidates[@]}"; do
    if p=$(command -v "$cand" 2>/dev/null) && is_free_threaded "$p" "$want"; then echo "$p"; exit 0; fi
done

find_cpython "$series" t && exit 0
# Serialise concurrent builds (make test and make demo started together).
# Look again under the lock: a build that finished while this script waited
# must be found, not redone.
exec 9>"$QUORVEL_CACHE/python-build-$series.lock"
flock 9
find_cpython "$series" t && exit 0

log "building free-threaded CPython $series (--disable-gil); this takes about 5 minutes"
prefix=$(build_cpython "$series" t --disable-gil)
find_cpython "$series" t || die "the CPython $series build in $prefix has no interpreter"
