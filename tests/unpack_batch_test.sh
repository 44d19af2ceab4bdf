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
# outputs renamed to .partial, no .wav for other codecs, and nothing
# written outside audio/. A game with nothing to convert (no IMA ADPCM
# member, or no input at all): status 0, no line, no .wav and no .partial.
# Exit 77: a tool the recipe needs is missing.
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
mkdir snapshots
# files: every file and folder of the test's own.
files() {
    find . -path ./snapshots -prune -o -print | LC_ALL=C sort
}
# run_and_check GAME_ARGS...: a fresh game (an empty game folder for
# "empty"), the recipe run on it, and every member and line checked; the
# recipe's exit status in $status.
run_and_check() {
    rm -rf game audio expected
    if [ "${1:-}" = empty ]; then
        mkdir game
        : >expected
    else
        "$make_game" . "$@"
    fi
    : >out
    : >err
    files >snapshots/before
    status=0
    PATH="$work/bin:$PATH" sh recipe.sh >out 2>err || status=$?
    files >snapshots/after
    LC_ALL=C comm -13 snapshots/before snapshots/after | grep -v '^\./audio\(/\|$\)' >snapshots/stray || true
    [ ! -s snapshots/stray ] || fail "written outside audio/: $(head -3 snapshots/stray | tr '\n' ' ')"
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

# Nothing to convert, a game without IMA ADPCM members and an empty game:
# status 0, no line, and in audio/ no .wav and no .partial (nothing
# outside it, as for every run).
for game in no-ima empty; do
    run_and_check "$game"
    [ $status -eq 0 ] || fail "$game game: exit status $status"
    [ ! -s err ] || fail "$game game: stderr: $(head -3 err)"
    written=$(find audio \( -name '*.wav' -o -name '*.partial' \) -print)
    [ -z "$written" ] || fail "$game game: written: $(echo "$written" | head -3 | tr '\n' ' ')"
done
echo "ok: a game without IMA ADPCM members and an empty game: status 0, no line, nothing converted"
