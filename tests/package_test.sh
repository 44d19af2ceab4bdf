#!/usr/bin/env bash
# The installed tool and library, used from outside the build tree.
#
#   package_test.sh install BUILD CXX CMAKE CPACK   from cmake --install
#   package_test.sh deb BUILD CXX CMAKE CPACK       from cpack's .deb, unpacked
#                                                   with dpkg-deb -x; lintian
#   package_test.sh architecture BUILD CXX CMAKE CPACK   the .deb's architecture
#                                                   is the target's (cross
#                                                   builds configured only)
#   package_test.sh zip BUILD CXX CMAKE CPACK WINE...  the Windows zip: one
#                                                   folder, its files, both
#                                                   programs run under WINE
#                                                   (a command and its words)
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
zip) needs=(unzip) ;;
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

    # Below C++20 the header stops with a line that says so.
    printf '#include <quillmere/util.hpp>\nint main() {}\n' >"$work/old.cpp"
    # shellcheck disable=SC2086 # the flags are words
    if "$cxx" -std=c++17 "$work/old.cpp" $flags -o "$work/old" 2>"$work/old.err"; then
        fail "the header compiled as C++17"
    fi
    grep -q 'needs C++20 or later' "$work/old.err" ||
        fail "C++17: no clear error: $(head -3 "$work/old.err")"
    echo "ok: below C++20, the header says it needs C++20"

    "$prefix/bin/quillmere" "$here/../examples/tone.wem" "$work/installed.wav" ||
        fail "installed tool failed"
    "$build/quillmere" "$here/../examples/tone.wem" "$work/built.wav"
    cmp -s "$work/installed.wav" "$work/built.wav" || fail "installed tool converts differently"
    "$prefix/bin/quillmere-unpack" "$here/../examples/game.pck" "$work/game" ||
        fail "installed unpacker failed on the example package"
    cmp -s "$work/game/sfx/1001.wem" "$here/../examples/tone.wem" ||
        fail "the example package's stream is not the example .wem"
    version=$("$prefix/bin/quillmere-unpack" --version) || fail "installed unpacker failed"
    [ "$version" = "$("$build/quillmere-unpack" --version)" ] || fail "installed unpacker: $version"
    "$prefix/bin/quillmere-repack" "$here/../examples/tone.wem" "$work/installed.wav" \
        "$work/repacked.wem" || fail "installed repacker failed"
    "$prefix/bin/quillmere" "$work/repacked.wem" "$work/repacked.wav" ||
        fail "the installed repacker's .wem does not convert"
    for page in quillmere quillmere-unpack quillmere-repack; do
        [ -f "$prefix/share/man/man1/$page.1.gz" ] || fail "no man page $page.1"
    done
    echo "ok: installed tools and man pages"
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
        # The target's libraries where the cross toolchains look
        # (cmake/debian-cross.cmake): the configure step needs its expat.
        roots="/usr/$cpu-linux-gnu;/usr/local/$cpu-linux-gnu;/"
        if ! "$cmake" -S "$here/.." -B "$work/$cpu" -DCMAKE_SYSTEM_NAME=Linux \
            -DCMAKE_SYSTEM_PROCESSOR="$cpu" -DCMAKE_CXX_COMPILER="$cpu-linux-gnu-g++" \
            -DCMAKE_FIND_ROOT_PATH="$roots" -DCMAKE_LIBRARY_ARCHITECTURE="$cpu-linux-gnu" \
            -DQUILLMERE_TESTS=OFF >"$work/log" 2>&1; then
            if grep -q "expat not found for this target" "$work/log"; then
                echo "no expat for $cpu-linux-gnu (doc/building.md): $cpu not checked"
                continue
            fi
            cat "$work/log" >&2
            fail "configure for $cpu"
        fi
        got=$(deb_architecture "$work/$cpu")
        [ "$got" = "$expected" ] || fail "$cpu build packaged as '$got', not $expected"
        echo "ok: $cpu cross build: $got"
        checked=$((checked + 1))
    done
    [ $checked -gt 0 ] || echo "no cross compiler installed: only the native build checked"
    ;;
zip)
    wine=("${@:6}")
    [ ${#wine[@]} -gt 0 ] || fail "package_test.sh zip needs the wine command"
    "$cpack" -G ZIP --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/log" 2>&1 ||
        { cat "$work/log" >&2; fail "cpack"; }
    zip=$(ls "$work"/package/*.zip)
    version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
    top=quillmere-$version
    unzip -Z1 "$zip" | grep -v '/$' | sort >"$work/files"
    {
        printf '%s\n' "$top/LICENSE" "$top/README-windows.txt" "$top/README.md" \
            "$top/man/quillmere-unpack.1" "$top/man/quillmere.1" "$top/man/quillmere-repack.1" \
            "$top/quillmere-unpack.exe" "$top/quillmere.exe" "$top/quillmere-repack.exe"
        for page in "$here"/../doc/*.md; do echo "$top/doc/$(basename "$page")"; done
    } | sort >"$work/want"
    diff "$work/want" "$work/files" || fail "the zip's files"
    echo "ok: $(basename "$zip") holds one folder, $top/, with its $(wc -l <"$work/want") files"
    unzip -q "$zip" -d "$work/unzipped"
    readme=$work/unzipped/$top/README-windows.txt
    for text in 'quillmere file.wem file.wav' 'quillmere-unpack -l [--names FILE]... INPUT' \
        'quillmere-unpack -l --wav [--names FILE]... INPUT' 'PATH (where it goes' 'NAME (the name' \
        'ACTION (convert' 'ForEach-Object -ThrottleLimit' '& quillmere-unpack -l $item.FullName'; do
        grep -qF -- "$text" "$readme" || fail "README-windows.txt lacks: $text"
    done
    # CR LF on every line, the recipes' too; nothing that a Windows user
    # has not: man, a home page never named.
    ! grep -q $'[^\r]$\|^$' "$readme" || fail "README-windows.txt has a line without CR LF: $(grep -n $'[^\r]$\|^$' "$readme" | head -1)"
    ! grep -qE 'man -l|project.s home' "$readme" || fail "README-windows.txt: $(grep -E 'man -l|project.s home' "$readme" | head -1)"
    # Every file it points to is in the zip.
    for page in README.md doc/unpacker.md doc/names.md doc/converter.md doc/batches.md; do
        grep -qF "${page#doc/}" "$readme" || fail "README-windows.txt does not point to $page"
        [ -f "$work/unzipped/$top/$page" ] || fail "README-windows.txt points to $page, which the zip lacks"
    done
    ! grep -q '@' "$readme" || fail "README-windows.txt: $(grep '@' "$readme" | head -1)"
    cd "$work/unzipped/$top"
    "${wine[@]}" ./quillmere.exe "$here/../examples/tone.wem" tone.wav || fail "quillmere.exe failed"
    [ "$(head -c 4 tone.wav)" = RIFF ] || fail "quillmere.exe wrote no WAVE file"
    out=$("${wine[@]}" ./quillmere-unpack.exe --version | tr -d '\r') || fail "quillmere-unpack.exe failed"
    [ "$out" = "quillmere-unpack $version" ] || fail "quillmere-unpack.exe --version: $out"
    out=$("${wine[@]}" ./quillmere-repack.exe --version | tr -d '\r') || fail "quillmere-repack.exe failed"
    [ "$out" = "quillmere-repack $version" ] || fail "quillmere-repack.exe --version: $out"
    echo "ok: the three programs run from the unzipped folder"
    ;;
*) fail "unknown mode $mode" ;;
esac
