#!/usr/bin/env bash
# quillmere-unpack.exe --wav in wine's console, as a Windows user runs it in
# a terminal: a game folder with a Japanese name, a broken package in it
# and a package of a few hundred members. Wine's console is given a
# pseudo-terminal (script), whose screen is what the user sees.
#
#   console_test.sh UNPACK_EXE MAKE_VOICES_EXE EXAMPLES WINE...
#
# Checked on the screen: the broken package's line with its folder's name
# as it is (the text written to the console as UTF-16, not as bytes of the
# console's code page), progress lines, no erase sequence shown as text
# (ESC [ K only where the console's virtual-terminal processing is on), and
# the summary naming the package not read. With stderr sent to a file
# instead: the same line, in UTF-8, and no progress or summary. Exit 77
# where there is no script (util-linux) or wine gives no console here.
# Needs perl.
set -euo pipefail
unpack=$1 make_voices=$2 examples=$3
shift 3
wine=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v script >/dev/null || { echo "skipped: no script (util-linux)" >&2; exit 77; }

# on_console LOG ARGS...: quillmere-unpack.exe ARGS... on wine's console in a
# pseudo-terminal of 250 columns, what the terminal got in LOG; its status
# in $status. The screen, its control sequences taken out, in LOG.screen.
on_console() {
    local log=$1 command
    shift
    command=$(printf '%q ' "${wine[@]}" "$unpack" "$@")
    status=0
    script -q -e -c "stty cols 250 rows 50; $command" "$log" >/dev/null 2>&1 </dev/null || status=$?
    # The control sequences out (a cursor moved forward over a space, as
    # the console draws one, back to the spaces), and the lines script
    # adds.
    perl -pe 's/\e\[(\d*)C/" " x ($1 || 1)/ge; s/\e\[[0-9;?]*[A-Za-z]//g; s/\e\][^\a]*\a//g' "$log" |
        grep -av '^Script \(started\|done\)' >"$log.screen" || true
}

on_console version.log --version
grep -q "quillmere-unpack " version.log.screen ||
    { echo "skipped: wine gives no console here: $(head -c 300 version.log.screen)" >&2; exit 77; }

mkdir -p "game/日本語"
cp "$examples/game.pck" "game/日本語/Sounds.pck"
printf 'AKPK but nothing else' >"game/日本語/broken copy.pck"
# (make_voices.exe takes its arguments in the ANSI code page.)
"${wine[@]}" "$make_voices" Voices.pck 400 1 1 22050 >/dev/null 2>&1 ||
    fail "make_voices.exe could not write the package"
mv Voices.pck "game/日本語/Voices.pck"
broken='game\日本語\broken copy.pck'

on_console wav.log --wav -j 2 game out
[ "$status" -eq 1 ] || fail "status $status, not 1 (a package was not read)"
grep -aqF "$broken: package.cpp:" wav.log.screen ||
    fail "the broken package's line, with its folder's name, is not on the screen: $(grep -a 'broken' wav.log.screen | head -2)"
grep -aqE '^.*[0-9]+/403 members, [0-9.]+ of [0-9.]+ MiB' < <(tr '\r' '\n' <wav.log.screen) ||
    fail "no progress line on the screen"
! grep -aq $'\x1b' wav.log.screen || fail "an escape shown as text: $(grep -a $'\x1b' wav.log.screen | head -1 | cat -v)"
! grep -aqF '[K' wav.log.screen || fail "an erase sequence shown as text: $(grep -aF '[K' wav.log.screen | head -1)"
grep -aqF "403 converted, 0 kept by codec, 0 prefetch copies skipped, 0 prefetch copies kept, 0 failed, 1 container not read ($broken)" wav.log.screen ||
    fail "no summary naming the package not read: $(grep -a converted wav.log.screen | head -1)"
echo "ok: on wine's console, the names as they are, progress lines, no erase sequence shown, the summary"

# To a file: the bytes of the line, in UTF-8, as the C runtime's text mode
# writes them (CR LF), and nothing else.
rm -rf out
status=0
"${wine[@]}" "$unpack" --wav -j 2 game out 2>err.txt >/dev/null </dev/null || status=$?
[ "$status" -eq 1 ] || fail "to a file: status $status, not 1"
want="$broken: package.cpp:"
[ "$(wc -l <err.txt)" -eq 1 ] && [ "$(head -c "$(printf '%s' "$want" | wc -c)" err.txt)" = "$want" ] ||
    fail "to a file, stderr is not the one line: $(cat -v err.txt | head -3)"
[ "$(tail -c 2 err.txt | od -An -c | tr -d ' ')" = '\r\n' ] || fail "to a file, the line does not end with CR LF"
echo "ok: to a file, the one line in UTF-8"
