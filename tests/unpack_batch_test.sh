#!/usr/bin/env bash
# The recipe for a game's audio, run as it stands in doc/batches.md: every
# package and bank under game/ unpacked under audio/, then every IMA ADPCM
# member converted, on all cores.
#
#   unpack_batch_test.sh PAGE QUILLMERE QUILLMERE_UNPACK MAKE_GAME
#
# The game (tests/make_game.cpp) has nested folders, names with spaces and
# non-ASCII characters, members that convert and members that fail, members
# of other codecs, a bank with no media, a package that fails its checks and
# a file of another kind. Checked: a non-zero exit status, exactly one whole
# line per failure (the input's path and the tool's own diagnostic),
# nothing on stdout, every converted file's bytes, the failed files'
# outputs renamed to .partial, and no .wav for other codecs. Exit 77: a
# tool the recipe needs is missing.
set -euo pipefail
page=$1 quillmere=$2 unpack=$3 make_game=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in find xargs awk tr getconf; do
    command -v "$tool" >/dev/null || { echo "skipped: no $tool" >&2; exit 77; }
done

awk -v name=unpack -f "$here/readme_recipe.awk" "$page" >recipe.sh
grep -q quillmere-unpack recipe.sh || fail "no recipe 'unpack' in $page"

mkdir bin
ln -s "$quillmere" bin/quillmere
ln -s "$unpack" bin/quillmere-unpack
# run_and_check GAME_ARGS...: a fresh game, the recipe run on it, and every
# member and line checked; the recipe's exit status in $status.
run_and_check() {
    rm -rf game audio expected
    "$make_game" . "$@"
    status=0
    PATH="$work/bin:$PATH" sh recipe.sh >out 2>err || status=$?
    [ ! -s out ] || fail "stdout: $(cat out)"

    # The lines expected: each failure's input and the tool's own
    # diagnostic, from a run of the tool by hand.
    : >want
    while IFS=$(printf '\t') read -r what path; do
        case $what in
        broken)
            "$unpack" "$path" scratch 2>diag && fail "$path unpacked"
            printf '%s: %s\n' "$path" "$(cat diag)" >>want
            [ ! -e "audio/${path%.*}" ] || fail "$path: something written"
            ;;
        good)
            [ -f "audio/$path" ] || fail "not unpacked: $path"
            "$quillmere" "audio/$path" direct.wav || fail "$path does not convert by hand"
            cmp -s direct.wav "audio/${path%.*}.wav" || fail "$path: not converted as by hand"
            [ ! -e "audio/${path%.*}.wav.partial" ] || fail "$path: a .partial beside the .wav"
            ;;
        bad)
            "$quillmere" "audio/$path" direct.wav 2>diag && fail "$path converts by hand"
            printf '%s: %s\n' "audio/$path" "$(cat diag)" >>want
            cmp -s direct.wav "audio/${path%.*}.wav.partial" || fail "$path: no .partial of its output"
            [ ! -e "audio/${path%.*}.wav" ] || fail "$path: a .wav although it failed"
            ;;
        other)
            [ -f "audio/$path" ] || fail "not unpacked: $path"
            [ ! -e "audio/${path%.*}.wav" ] || fail "$path: converted, although of another codec"
            ;;
        esac
    done <expected
    sort want -o want
    sort err -o err
    diff want err || fail "stderr is not one line per failure"
    echo "ok: $(grep -c . expected) members and inputs, $(grep -c . want) failures reported"
}

run_and_check
[ $status -ne 0 ] || fail "exit status 0 although inputs failed"
# Conversions that fail, and nothing else: still a non-zero status.
rm -f game/broken.pck
mv expected expected.all
grep -v '^broken' expected.all >expected
status=0
PATH="$work/bin:$PATH" sh recipe.sh >out 2>err || status=$?
[ $status -ne 0 ] || fail "exit status 0 although conversions failed"
# Nothing that fails: status 0.
run_and_check good-only
[ $status -eq 0 ] || fail "exit status $status although nothing failed"
