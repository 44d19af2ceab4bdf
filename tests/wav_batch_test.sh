#!/usr/bin/env bash
# The recipe for a game's audio over several machines, run as it stands in
# doc/batches.md: quillmere-unpack --wav, one job an input, over two remote
# hosts (ssh_hosts.sh) and this one, against quillmere-unpack --wav on the
# whole game run here.
#
#   wav_batch_test.sh PAGE QUILLMERE_UNPACK MAKE_GAME EXAMPLES
#
# The games: make_game's (tests/make_game.cpp) with loose .wem files and
# prefetch copies (of a stream of their package, of a loose .wem, of a sound
# the game lacks), members that fail and a package that breaks its layout;
# the same with nothing that fails; one without IMA ADPCM members; one whose
# package and loose .wem give one path. Checked each time against the run
# here: the status, the lines on stderr (sorted: the jobs end in any order),
# every file of the tree and its bytes; and nothing on stdout, one job for
# each input that has outputs, jobs on every host, no file left on the hosts,
# GNU parallel's files in a home of the test's own.
# An empty game and one without inputs: status 0, no line, no job, no file.
# Exit 77: a tool the recipe needs is missing, or sshd cannot start here.
set -euo pipefail
page=$1 unpack=$2 make_game=$3 examples=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in parallel ssh ssh-keygen rsync awk mktemp; do
    command -v "$tool" >/dev/null || { echo "skipped: no $tool" >&2; exit 77; }
done

awk -v name=wav-ssh -f "$here/readme_recipe.awk" "$page" >recipe.sh
grep -q 'quillmere-unpack --wav' recipe.sh || fail "no recipe 'wav-ssh' in $page"

source "$here/ssh_hosts.sh"
trap 'stop_hosts; rm -rf "$work"' EXIT
start_hosts

# A stand-in for quillmere-unpack on PATH, here and on the hosts: logs the
# folder it runs in and its arguments, then runs the tool.
mkdir bin
cat >bin/quillmere-unpack <<'EOF'
#!/bin/sh
{ printf '%s' "$PWD"; printf '\t%s' "$@"; printf '\n'; } >>"$BATCH_LOG"
exec "$BATCH_REAL" "$@"
EOF
chmod +x bin/quillmere-unpack
# The test's own files are in t/: the calls, the run here, what was seen.
mkdir t
export PATH="$work/bin:$PATH" BATCH_REAL=$unpack BATCH_LOG=$work/t/calls
# GNU parallel's own files in the test's folder, not in ~/.parallel.
export PARALLEL_HOME=$work/t/parallel
mkdir "$PARALLEL_HOME"
# recipe: runs the recipe, its status in $status.
recipe() {
    status=0
    sh recipe.sh >t/stdout 2>t/stderr || status=$?
}

# files: every file and folder here, but the test's own, the sshd's and the
# hosts' (checked apart).
files() {
    find . \( -path ./t -o -path ./ssh -o -path ./machines \) -prune -o -print |
        LC_ALL=C sort
}
# tree DIR: each file under DIR and a digest of its bytes.
tree() {
    [ -d "$1" ] || return 0
    (cd "$1" && find . -type f -exec sha256sum {} + | LC_ALL=C sort -k 2)
}

# jobs_run: whether the log has a job (a --wav; the plan is -l --wav).
jobs_run() {
    awk -F '\t' '$2 == "--wav" { found = 1 } END { exit !found }' "$BATCH_LOG"
}

# run_game NAME: the recipe on game/, after quillmere-unpack --wav on it
# here; the tree, the lines and the status compared. The recipe's status
# in $status.
run_game() {
    rm -rf audio t/want
    : >"$BATCH_LOG"
    want_status=0
    "$unpack" --wav game t/want 2>t/want.err || want_status=$?
    # The inputs that have outputs: one job each.
    "$unpack" -l --wav game 2>/dev/null |
        awk -F '\t' '$1 != "skip-prefetch" { print "game/" $2 }' |
        LC_ALL=C sort -u >t/inputs || true
    files >t/before
    recipe
    [ ! -s t/stdout ] || fail "$1: stdout: $(head -3 t/stdout)"
    [ "$status" -eq "$want_status" ] ||
        fail "$1: status $status, --wav gives $want_status: $(head -3 t/stderr)"
    LC_ALL=C sort t/stderr >t/got.lines
    LC_ALL=C sort t/want.err >t/want.lines
    if ! cmp -s t/got.lines t/want.lines; then
        diff t/want.lines t/got.lines | head -20 >&2
        fail "$1: the lines are not --wav's"
    fi
    tree t/want >t/want.tree
    tree audio >t/got.tree
    if ! cmp -s t/got.tree t/want.tree; then
        diff t/want.tree t/got.tree | head -20 >&2
        fail "$1: the tree is not --wav's"
    fi
    # Each input with outputs is the --wav of one job (the plan aside).
    awk -F '\t' '$2 == "--wav" { print $(NF - 1) }' "$BATCH_LOG" | LC_ALL=C sort >t/jobs
    cmp -s t/jobs t/inputs || { diff t/inputs t/jobs | head >&2; fail "$1: not one job an input"; }
    [ -z "$(find machines -type f)" ] || fail "$1: files left on the hosts: $(find machines -type f | head -3)"
    files >t/after
    LC_ALL=C comm -3 t/before t/after |
        awk '{ sub(/^\t+/, "") } !/^\.\/audio(\/|$)/' >t/stray
    [ ! -s t/stray ] || fail "$1: written or removed outside audio/: $(head -3 t/stray | tr '\n' ' ')"
    echo "ok: $1: $(wc -l <t/jobs) jobs, $(wc -l <t/want.tree) files, $(wc -l <t/want.lines) lines, status $status, as --wav"
}

# --- the whole game: failures, loose files, prefetch copies ----------------
"$make_game" . wav
run_game "a game with failures"
[ "$status" -ne 0 ] || fail "status 0 although members failed"
grep -q '^game/broken.pck: ' t/stderr || fail "the broken package has no line"
grep -q '\.partial$' t/got.tree || fail "no .partial written"
grep -q '/Prefetch Bank/702\.wem$' t/got.tree || fail "the prefetch copy of a missing sound is not kept"
! grep -q '/Prefetch Bank/70[01]\.wem$' t/got.tree || fail "a prefetch copy of a sound in the game is kept"
# The info file found in the game named the jobs' members too, and its
# warnings are said once.
grep -q '/Prefetch Bank/Hits_Big Hit\.wav$' t/got.tree || fail "the info file's names are not used"
[ "$(grep -c '^warning: ' t/stderr)" -eq 3 ] || fail "not one line a warning: $(grep '^warning: ' t/stderr)"
grep -q '^warning: loose/looped\.wav: "cue " chunk at byte ' t/stderr ||
    fail "the job's warning of a marker left out is not the whole run's: $(grep '^warning: ' t/stderr)"
for host in remote1 remote2; do
    awk -F '\t' -v h="/machines/$host" '$2 == "--wav" && substr($1, length($1) - length(h) + 1) == h { found = 1 }
        END { exit !found }' "$BATCH_LOG" || fail "no job ran on $host"
done
awk -F '\t' '$2 == "--wav" && $1 !~ /\/machines\// { found = 1 } END { exit !found }' "$BATCH_LOG" ||
    fail "no job ran on this machine"
echo "ok: jobs ran on remote1, remote2 and this machine"
[ -n "$(ls -A "$PARALLEL_HOME")" ] || fail "GNU parallel kept nothing in the test's own home, $PARALLEL_HOME"
echo "ok: GNU parallel's files are in the test's own home"

rm -rf game && "$make_game" . good-only
run_game "a game without failures"
[ "$status" -eq 0 ] && [ ! -s t/stderr ] || fail "a game without failures: status $status"

rm -rf game && "$make_game" . no-ima
run_game "a game without IMA ADPCM"
[ "$status" -eq 0 ] && [ ! -s t/stderr ] || fail "a game without IMA ADPCM: status $status"

# Two inputs that give one path: the run's line, and nothing written.
rm -rf game audio && mkdir -p game/x/sfx
cp "$examples/game.pck" game/x.pck
cp "$examples/tone.wem" game/x/sfx/1001.wem
rm -rf t/want
"$unpack" --wav game t/want 2>t/want.err && fail "--wav took two outputs of one path"
[ ! -e t/want ] || fail "--wav wrote although two outputs give one path"
: >"$BATCH_LOG"
recipe
[ "$status" -eq 1 ] || fail "two outputs of one path: status $status"
line="game/x.pck and game/x/sfx/1001.wem both give x/sfx/1001.wav"
[ "$(cat t/stderr)" = "$line" ] || fail "two outputs of one path: $(cat t/stderr)"
# The tool's own line, less its source line.
[ "$(sed 's/^[^:]*:[0-9]*:[^:]*: //' t/want.err)" = "$line" ] ||
    fail "--wav's line for two outputs of one path: $(cat t/want.err)"
[ ! -e audio ] || fail "two outputs of one path: audio/ written"
! jobs_run || fail "two outputs of one path: jobs run"
echo "ok: two inputs that give one path: one line, no job, nothing written"

# --- nothing to write: status 0, no line, no job, no file ------------------
for game in empty others-only; do
    rm -rf game audio && mkdir game
    if [ $game = others-only ]; then
        mkdir -p "game/notes/sub folder"
        echo "not an input" >"game/notes/read me.txt"
        echo "not an input" >"game/notes/sub folder/list.wem.txt"
    fi
    : >"$BATCH_LOG"
    files >t/before
    recipe
    [ "$status" -eq 0 ] || fail "$game game: status $status: $(head -3 t/stderr)"
    [ ! -s t/stderr ] || fail "$game game: stderr: $(head -3 t/stderr)"
    [ ! -s t/stdout ] || fail "$game game: stdout: $(head -3 t/stdout)"
    ! jobs_run || fail "$game game: a job was run"
    files >t/after
    cmp -s t/before t/after ||
        fail "$game game: files written: $(LC_ALL=C comm -3 t/before t/after | head -3 | tr '\n' ' ')"
done
echo "ok: an empty game and one without inputs: status 0, no line, no job, no file"
