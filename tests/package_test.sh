#!/usr/bin/env bash
# The installed tool and library, used from outside the build tree.
#
#   package_test.sh install BUILD CXX CMAKE CPACK   from cmake --install
#   package_test.sh deb BUILD CXX CMAKE CPACK       from cpack's .deb, unpacked
#                                                   with dpkg-deb -x; lintian
#   package_test.sh architecture BUILD CXX CMAKE CPACK   the .deb's architecture
#                                                   is the target's (cross
#                                                   builds configured only)
#
# In the installed tree a small consumer of the library is built both ways,
# with find_package and with pkg-config and the compiler alone, and run; the
# installed tool converts the bundled example. Exit 77: a tool is missing.
set -euo pipefail
mode=$1 build=$2 cxx=$3 cmake=$4 cpack=$5
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
case $mode in
install) needs=(pkg-config) ;;
deb) needs=(pkg-config dpkg-deb) ;;
*) needs=(dpkg) ;;
esac
for tool in "${needs[@]}"; do
    command -v "$tool" >/dev/null || { echo "skipped: no $tool" >&2; exit 77; }
done

# run_consumer HOW BINARY: the values come back; a failed open is one line
# from the library's diagnostics and status 1.
run_consumer() {
    local out status
    out=$("$2" "$work/values" w+b) || fail "$1: consumer exited $?"
    [ "$out" = "track07.wav 12345678 abcd" ] || fail "$1: consumer printed '$out'"
    status=0
    "$2" "$work/no such folder/values" rb >"$work/out" 2>"$work/err" || status=$?
    [ $status -eq 1 ] || fail "$1: failed open exited $status"
    [ ! -s "$work/out" ] || fail "$1: failed open wrote to stdout"
    grep -qx 'consumer\.cpp:[0-9]*:main:fopen: No such file or directory' "$work/err" ||
        fail "$1: failed open printed '$(cat "$work/err")'"
    echo "ok: consumer built with $1"
}

# check_tree PREFIX: everything a user of PREFIX relies on.
check_tree() {
    local prefix=$1 pc
    "$cmake" -S "$here/consumer" -B "$work/consumer-build" \
        -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" >"$work/log" 2>&1 ||
        { cat "$work/log" >&2; fail "find_package: configure"; }
    "$cmake" --build "$work/consumer-build" >"$work/log" 2>&1 ||
        { cat "$work/log" >&2; fail "find_package: build"; }
    run_consumer find_package "$work/consumer-build/consumer"

    pc=$(find "$prefix" -name quillmere-util.pc)
    [ -n "$pc" ] || fail "no quillmere-util.pc under $prefix"
    flags=$(PKG_CONFIG_LIBDIR=$(dirname "$pc") pkg-config --cflags --libs quillmere-util)
    # shellcheck disable=SC2086 # the flags are words
    "$cxx" -std=c++20 "$here/consumer/consumer.cpp" $flags -o "$work/pc-consumer" ||
        fail "pkg-config: compile and link with: $flags"
    run_consumer pkg-config "$work/pc-consumer"

    "$prefix/bin/quillmere" "$here/../examples/tone.wem" "$work/installed.wav" ||
        fail "installed tool failed"
    "$build/quillmere" "$here/../examples/tone.wem" "$work/built.wav"
    cmp -s "$work/installed.wav" "$work/built.wav" || fail "installed tool converts differently"
    [ -f "$prefix/share/man/man1/quillmere.1.gz" ] || fail "no man page"
    echo "ok: installed tool and man page"
}

case $mode in
install)
    "$cmake" --install "$build" --prefix "$work/prefix" >/dev/null
    check_tree "$work/prefix"
    ;;
deb)
    "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/log" 2>&1 ||
        { cat "$work/log" >&2; fail "cpack"; }
    deb=$(ls "$work"/package/*.deb)
    dpkg-deb -x "$deb" "$work/root"
    check_tree "$work/root/usr"
    if command -v lintian >/dev/null; then
        lintian "$deb" >"$work/lintian" 2>/dev/null || true
        cat "$work/lintian"
        if grep -Eq '^(E|W):' "$work/lintian"; then fail "lintian: errors or warnings"; fi
        echo "ok: lintian reports no error and no warning"
    else
        echo "lintian not installed: the .deb was not checked by it"
    fi
    ;;
architecture)
    # deb_architecture BUILD: what CPack will write into the .deb.
    deb_architecture() {
        sed -n 's/^set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "\(.*\)")$/\1/p' "$1/CPackConfig.cmake"
    }
    native=$(deb_architecture "$build")
    [ "$native" = "$(dpkg --print-architecture)" ] || fail "native build packaged as '$native'"
    echo "ok: native build: $native"
    checked=0
    for pair in aarch64:arm64 s390x:s390x x86_64:amd64; do
        cpu=${pair%:*} expected=${pair#*:}
        command -v "$cpu-linux-gnu-g++" >/dev/null || continue
        "$cmake" -S "$here/.." -B "$work/$cpu" -DCMAKE_SYSTEM_NAME=Linux \
            -DCMAKE_SYSTEM_PROCESSOR="$cpu" -DCMAKE_CXX_COMPILER="$cpu-linux-gnu-g++" \
            -DQUILLMERE_TESTS=OFF >"$work/log" 2>&1 || { cat "$work/log" >&2; fail "configure for $cpu"; }
        got=$(deb_architecture "$work/$cpu")
        [ "$got" = "$expected" ] || fail "$cpu build packaged as '$got', not $expected"
        echo "ok: $cpu cross build: $got"
        checked=$((checked + 1))
    done
    [ $checked -gt 0 ] || echo "no cross compiler installed: only the native build checked"
    ;;
*) fail "unknown mode $mode" ;;
esac
