# Shared helpers for the set-up scripts. Sourced, never run.
# Everything downloaded or built lives in $QUORVEL_CACHE (outside the repo).

QUORVEL_CACHE=${QUORVEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvel}
mkdir -p "$QUORVEL_CACHE"

log() { printf '[quorvel] %s\n' "$*" >&2; }
die() { printf '[quorvel] error: %s\n' "$*" >&2; exit 1; }

# Run a command as root: directly when we are root, through sudo otherwise.
as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"
    elif command -v sudo >/dev/null 2>&1; then sudo "$@"
    else die "need root to run: $*"
    fi
}

# Install Debian packages from the machine's own apt sources, only those missing.
apt_install() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing Debian packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # Set-up scripts may run side by side (an interpreter build beside the
    # virtual environment's): one apt-get at a time, and wait for dpkg's own
    # lock rather than fail on it.
    local apt=(apt-get -o DPkg::Lock::Timeout=600)
    (
        flock 8
        as_root "${apt[@]}" install -y --no-install-recommends "${missing[@]}" >&2 \
            || { as_root "${apt[@]}" update -q >&2 && as_root "${apt[@]}" install -y --no-install-recommends "${missing[@]}" >&2; }
    ) 8>"$QUORVEL_CACHE/apt.lock"
}

# The Debian archive URIs that the machine's apt sources already use for its
# own release (one-line and deb822 formats). Security and third-party archives
# are left out: they do not carry the other suites we look up.
debian_archive_uris() {
    local codename
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    {
        cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
            | awk -v c="$codename" '$1 ~ /^deb(-src)?$/ {
                  i = 2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                  if ($(i+1) == c) print $i }'
        for f in /etc/apt/sources.list.d/*.sources; do
            [ -f "$f" ] || continue
            awk -v c="$codename" '
                function flush() { if (has && uris != "") print uris; uris = ""; has = 0 }
                /^[ \t]*$/ { flush(); next }
                /^URIs:/ { uris = ""; for (i = 2; i <= NF; i++) uris = uris (i > 2 ? "\n" : "") $i }
                /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == c) has = 1 }
                END { flush() }' "$f"
        done
    } | sed 's:/*$::' | awk 'NF && !seen[$0]++'
}

# A private apt configuration for looking up trixie and sid: its own sources
# file, state and cache folders. The machine's own sources are never touched,
# so a later apt-get install cannot pull packages from those suites.
APT_DIR="$QUORVEL_CACHE/apt"
APT_OPTS=(
    -o "Dir::Etc::sourcelist=$APT_DIR/sources.list"
    -o "Dir::Etc::sourceparts=$APT_DIR/sources.list.d"
    -o "Dir::State::Lists=$APT_DIR/lists"
    -o "Dir::Cache=$APT_DIR/cache"
    -o "Dir::State::status=$APT_DIR/status"
    -o "APT::Sandbox::User=root"
)

apt_private_setup() {
    mkdir -p "$APT_DIR/sources.list.d" "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
    : > "$APT_DIR/status.new"
    [ -f "$APT_DIR/status" ] || mv "$APT_DIR/status.new" "$APT_DIR/status"
    local uris
    uris=$(debian_archive_uris)
    [ -n "$uris" ] || die "no Debian archive URI found in the machine's apt sources"
    local list="" u
    for u in $uris; do
        list+="deb-src $u trixie main"$'\n'
        list+="deb-src $u sid main"$'\n'
        list+="deb $u sid main"$'\n'
    done
    if [ "$list" != "$(cat "$APT_DIR/sources.list" 2>/dev/null)"$'\n' ] \
        || [ -z "$(find "$APT_DIR/lists" -maxdepth 1 -name '*Sources*' -mmin -1440 2>/dev/null)" ]; then
        printf '%s' "$list" > "$APT_DIR/sources.list"
        log "refreshing the private apt lists (trixie and sid)"
        apt-get "${APT_OPTS[@]}" update -q >/dev/null || die "apt-get update (private lists) failed"
    fi
}

# Prints the path of the pristine upstream tarball of Debian's python3.13
# source package, downloading it into $QUORVEL_CACHE/src on first use.
cpython_tarball() {
    local srcdir="$QUORVEL_CACHE/src" tarball versions v
    mkdir -p "$srcdir"
    tarball=$(ls "$srcdir"/python3.13_*.orig.tar.xz 2>/dev/null | sort -V | tail -n1 || true)
    if [ -z "$tarball" ]; then
        apt_private_setup
        versions=$(apt-cache "${APT_OPTS[@]}" showsrc python3.13 | awk '/^Version:/ {print $2}' | sort -uVr)
        [ -n "$versions" ] || die "apt-cache showsrc python3.13 lists no versions"
        for v in $versions; do
            log "trying python3.13=$v"
            rm -f "$srcdir"/python3.13_*
            if (cd "$srcdir" && apt-get "${APT_OPTS[@]}" source --download-only "python3.13=$v" >/dev/null 2>&1); then
                tarball=$(ls "$srcdir"/python3.13_*.orig.tar.xz | head -n1)
                break
            fi
        done
        [ -n "$tarball" ] || die "no version of the python3.13 source package could be downloaded"
    fi
    echo "$tarball"
}

# The CPython 3.14 release source kept beside the project (../shared/cpython,
# or $QUORVEL_CPYTHON_SRC): prints the tarball's path after checking it
# against the SHA256SUMS file next to it. Returns 1 when there is no such
# folder (a user's clone); a tarball that is there but fails the check, or
# has no checksum, ends the script: it is never used and never silently
# replaced by another source.
cpython314_tarball() {
    local dir=${QUORVEL_CPYTHON_SRC:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/../shared/cpython}
    local tarball sums
    tarball=$(ls "$dir"/Python-3.14.*.tar.xz 2>/dev/null | sort -V | tail -n1 || true)
    [ -n "$tarball" ] || return 1
    sums="$dir/SHA256SUMS"
    [ -f "$sums" ] || die "$tarball has no SHA256SUMS beside it: refusing to build from an unchecked source"
    grep -q " \*\?$(basename "$tarball")\$" "$sums" \
        || die "$sums lists no checksum for $(basename "$tarball")"
    (cd "$dir" && grep " \*\?$(basename "$tarball")\$" SHA256SUMS | sha256sum -c --status) \
        || die "checksum mismatch: $tarball does not match $sums (a damaged or altered copy; replace it)"
    echo "$tarball"
}

# The source an interpreter of the given series is built from, as
# "TARBALL VERSION": 3.14 from the release tarball above, 3.13 from Debian's
# python3.13 source package.
cpython_source() {
    local series=$1 tarball
    case "$series" in
        3.14) cpython314_tarball >/dev/null || die "no CPython 3.14 source (../shared/cpython)"
              tarball=$(cpython314_tarball)
              echo "$tarball $(basename "$tarball" | sed -E 's/^Python-(.*)\.tar\.xz$/\1/')" ;;
        3.13) tarball=$(cpython_tarball)
              echo "$tarball $(basename "$tarball" | sed -E 's/^python3\.13_(.*)\.orig\.tar\.xz$/\1/')" ;;
        *) die "no source for CPython $series" ;;
    esac
}

# The series the interpreters of this machine are built from: 3.14 when its
# release source is beside the project, 3.13 otherwise.
default_series() {
    if cpython314_tarball >/dev/null; then echo 3.14; else echo 3.13; fi
}

# find_cpython SERIES SUFFIX: prints the interpreter of a finished build in
# the cache ($QUORVEL_CACHE/cpython-<version><SUFFIX>), or returns 1.
find_cpython() {
    local series=$1 suffix=$2 p
    for p in "$QUORVEL_CACHE"/cpython-"$series".*[0-9]"$suffix"/bin/python"$series"t*; do
        case "$p" in *-config) continue ;; esac
        if [ -x "$p" ] && [ -f "$(dirname "$(dirname "$p")")/.complete" ]; then echo "$p"; return 0; fi
    done
    return 1
}

# The packages CPython's build needs, from the machine's own apt sources.
cpython_build_deps() {
    apt_install build-essential pkg-config xz-utils libssl-dev zlib1g-dev libffi-dev libbz2-dev \
        liblzma-dev libsqlite3-dev libreadline-dev libncurses-dev uuid-dev libgdbm-dev
}

# build_cpython SERIES SUFFIX CONFIGURE-ARGS...: builds CPython of that series
# (3.14 or 3.13, see cpython_source) into $QUORVEL_CACHE/cpython-<version><SUFFIX>
# and prints the prefix. The prefix gets a .complete marker only once
# installed, so an interrupted build is redone. Extra environment:
# CPYTHON_JOBS (make -j, default nproc), CPYTHON_NICE (nice level, default
# 0), CPYTHON_PYC=top (byte-compile only the top level of the standard
# library at install; the rest is compiled on first import. The checking
# builds use it: their interpreters run the install-time compile several
# times slower). The caller holds the build lock.
build_cpython() {
    local series=$1 suffix=$2; shift 2
    local source tarball version prefix build
    source=$(cpython_source "$series")
    tarball=${source% *}
    version=${source##* }
    prefix="$QUORVEL_CACHE/cpython-${version}${suffix}"
    build="$QUORVEL_CACHE/build/cpython-${version}${suffix}"
    cpython_build_deps
    log "building CPython $version ($*) into $prefix"
    local started=$SECONDS
    rm -rf "$build" "$prefix"
    mkdir -p "$build"
    tar -xJf "$tarball" -C "$build" --strip-components=1
    (
        cd "$build"
        nice -n "${CPYTHON_NICE:-0}" ./configure "$@" --prefix="$prefix" --with-ensurepip=install \
            >"$build/configure.log" 2>&1 || { tail -n 40 "$build/configure.log" >&2; exit 1; }
        nice -n "${CPYTHON_NICE:-0}" make -j"${CPYTHON_JOBS:-$(nproc)}" >"$build/make.log" 2>&1 \
            || { tail -n 60 "$build/make.log" >&2; exit 1; }
        local install_args=()
        [ "${CPYTHON_PYC:-all}" = top ] && install_args+=("COMPILEALL_OPTS=-j0 -l")
        make install "${install_args[@]}" >"$build/install.log" 2>&1 \
            || { tail -n 60 "$build/install.log" >&2; exit 1; }
    ) || die "building CPython failed (logs in $build)"
    # The sanitizer runs read the interpreter's own suppression files.
    if [ -d "$build/Tools/tsan" ]; then
        mkdir -p "$prefix/share/tsan"
        cp "$build"/Tools/tsan/*.txt "$prefix/share/tsan/"
    fi
    touch "$prefix/.complete"
    rm -rf "$build"
    log "built CPython $version$suffix in $(( (SECONDS - started) / 60 )) min $(( (SECONDS - started) % 60 )) s"
    echo "$prefix"
}
