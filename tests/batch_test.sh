#!/usr/bin/env bash
# The batch recipes, run as they stand in doc/batches.md on generated trees.
#
#   batch_test.sh xargs|parallel|parallel-ssh PAGE QUILLMERE EXAMPLE_WEM
#
# The tree has nested folders, names with spaces, [ ], quotes, a leading
# dash and non-ASCII characters, .WEM and .Wem, a folder named like an
# input, files that are not inputs, and broken inputs of three kinds, many
# of each so that conversions run side by side. Checked: the exit status,
# exactly one whole line per failed file (its path and the tool's own
# diagnostic), nothing on stdout, every output byte, the renamed partial
# outputs, and that each input is converted once. For parallel also: a run
# interrupted as by Ctrl-C, then resumed twice without converting again
# what was done. For parallel-ssh the same, over two remote hosts and this
# one: two sshd on 127.0.0.1, started here with throwaway keys, no password
# login, each host's jobs in a folder of its own (its ForceCommand's), and
# every file sent and brought back by the recipe. GNU parallel's home is a
# folder of the test's own. Exit 77: a tool the recipe needs is missing, or
# sshd cannot start here.
set -euo pipefail
recipe_name=$1 page=$2 real=$3 example=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }
case $recipe_name in
xargs) needs=(xargs find) ;;
parallel) needs=(parallel sort setsid) ;;
parallel-ssh) needs=(parallel sort setsid ssh ssh-keygen rsync pgrep) ;;
*) fail "unknown recipe $recipe_name" ;;
esac
for tool in "${needs[@]}"; do
    command -v "$tool" >/dev/null || { echo "skipped: no $tool" >&2; exit 77; }
done

awk -v name="$recipe_name" -f "$here/readme_recipe.awk" "$page" >recipe.sh
grep -q quillmere recipe.sh || fail "no recipe '$recipe_name' in $page"

# parallel-ssh: two "remote" hosts (ssh_hosts.sh), whose sessions find the
# stand-in below first on PATH.
source "$here/ssh_hosts.sh"
if [ "$recipe_name" = parallel-ssh ]; then
    trap 'stop_hosts; rm -rf "$work"' EXIT
    start_hosts
fi

# A stand-in for quillmere on PATH: logs each call, then runs the tool. At
# call number $BATCH_STOP_AT it interrupts the whole batch as Ctrl-C does
# (SIGINT to the recipe's process group) and converts nothing.
mkdir bin
cat >bin/quillmere <<'EOF'
#!/bin/sh
printf '%s\n' "$1" >>"$BATCH_LOG"
if [ -n "${BATCH_STOP_AT:-}" ] && [ "$(wc -l <"$BATCH_LOG")" -ge "$BATCH_STOP_AT" ]; then
    kill -INT -"$(cat "$BATCH_GROUP")"
    sleep 10
    exit 1
fi
exec "$BATCH_REAL" "$@"
EOF
chmod +x bin/quillmere
export PATH="$work/bin:$PATH" BATCH_REAL=$real BATCH_GROUP=$work/group
# GNU parallel's own files (its cache of each host's settings) in the
# test's folder, not in ~/.parallel.
export PARALLEL_HOME=$work/parallel
mkdir "$PARALLEL_HOME"

good_names=(
    "top.wem"
    "Voices/English (US)/line 01.wem"
    "Voices/[SFX] bank/hit [1].wem"
    "Voices/[SFX] bank/it's \"quoted\".wem"
    "Voices/日本語 ボイス/声優.wem"
    "Voices/Ünïcødé/LOUD.WEM"
    "Voices/Ünïcødé/Mixed.Wem"
    "nested/a/b/c/d/deep.wem"
    "folder.wem/inside.wem"
    "dash/-starts with a dash.wem"
)
bad_names=(
    "broken/truncated [1].wem"
    "broken/not 'riff'.WEM"
    "broken/短い.wem"
)
for i in $(seq -w 1 30); do
    good_names+=("many/$i ok.wem")
    bad_names+=("many/$i [bad].wem")
done

# make_tree [good-only]: the bank; lists.txt records each input's kind.
make_tree() {
    rm -rf bank ./*.joblog
    local name i=0
    for name in "${good_names[@]}"; do
        mkdir -p "bank/$(dirname "$name")"
        cp "$example" "bank/$name"
    done
    mkdir -p bank/notes
    echo "not an input" >"bank/notes/read me.txt"
    echo "not an input" >"bank/notes/list.wem.txt"
    [ "${1:-}" = good-only ] && return
    for name in "${bad_names[@]}"; do
        mkdir -p "bank/$(dirname "$name")"
        case $((i++ % 3)) in
        0) head -c $((2000 + 7 * i)) "$example" >"bank/$name" ;; # cut inside a block
        1) { printf 'JUNK'; tail -c +5 "$example"; } >"bank/$name" ;;
        2) head -c 20 "$example" >"bank/$name" ;; # cut inside the header
        esac
    done
}

# expect: the tool's own result for every input, run directly on a copy.
expect() {
    rm -rf expected && mkdir expected
    : >expected/lines
    : >expected/failed
    local name n=0
    for name in "${good_names[@]}" "${bad_names[@]}"; do
        [ -e "bank/$name" ] || continue
        n=$((n + 1))
        cp "bank/$name" expected/in.wem
        if "$real" expected/in.wem "expected/$n.wav" 2>expected/err; then
            :
        else
            printf '%s: %s\n' "bank/$name" "$(cat expected/err)" >>expected/lines
            printf '%s\n' "bank/$name" >>expected/failed
        fi
    done
    sort expected/lines -o expected/lines
}

# run_recipe LOG [STOP_AT]: runs the recipe in a process group of its own.
run_recipe() {
    export BATCH_LOG=$work/$1 BATCH_STOP_AT=${2:-}
    : >"$BATCH_LOG"
    status=0
    setsid -w sh -c 'echo $$ >"$1"; exec sh recipe.sh' sh "$BATCH_GROUP" \
        >stdout 2>stderr || status=$?
}

# check_tree: every output as the tool writes it, failed ones renamed.
check_tree() {
    local name n=0 out
    for name in "${good_names[@]}" "${bad_names[@]}"; do
        [ -e "bank/$name" ] || continue
        n=$((n + 1))
        out="bank/${name%.*}.wav"
        if grep -qxF "bank/$name" expected/failed; then
            [ ! -e "$out" ] || fail "failed $name left $out"
            cmp -s "$out.partial" "expected/$n.wav" || fail "$out.partial is not the tool's partial output"
        else
            [ ! -e "$out.partial" ] || fail "converted $name has a stale $out.partial"
            cmp -s "$out" "expected/$n.wav" || fail "$out differs from the tool's output"
        fi
    done
    [ ! -s stdout ] || fail "the recipe wrote to stdout: $(head -3 stdout)"
    # Nothing else made or lost: each input has its .wav or .wav.partial.
    find bank -type f ! -name '*.wav' ! -name '*.wav.partial' | sort >listed.inputs
    find bank -type f \( -name '*.wav' -o -name '*.wav.partial' \) |
        sed 's/\.wav\(\.partial\)\{0,1\}$//' | sort >listed.outputs
    find bank -type f -name '*.[wW][eE][mM]' | sed 's/\.[^.]*$//' | sort >listed.stems
    cmp -s listed.outputs listed.stems || fail "outputs do not match the inputs one to one"
    [ "$(grep -c '\.txt$' listed.inputs)" -eq 2 ] || fail "files that are not inputs changed"
    # Over ssh: the hosts' folders are left without files (--cleanup).
    if [ "$recipe_name" = parallel-ssh ]; then
        [ -z "$(find machines -type f)" ] || fail "files left on the hosts: $(find machines -type f | head -3)"
    fi
}

# check_lines FILE: the failure lines, exactly, one per failed file.
check_lines() {
    sort "$1" >lines.sorted
    if ! cmp -s lines.sorted expected/lines; then
        diff expected/lines lines.sorted | head -20 >&2
        fail "stderr is not exactly one line per failed file"
    fi
}

# calls LOG: the inputs the tool was run on, sorted (one call each).
calls() {
    sort "$work/$1"
}

all_inputs() {
    find bank -type f -name '*.[wW][eE][mM]' | sort
}

# --- a tree with broken files: reported, renamed, non-zero status ---------
make_tree
expect
run_recipe calls.1
[ $status -ne 0 ] || fail "exit status 0 although files failed"
check_lines stderr
check_tree
calls calls.1 >calls.sorted
all_inputs | cmp -s - calls.sorted || fail "not every input converted exactly once"
echo "ok: $(wc -l <expected/lines) failed files reported, one line each; status $status"
case $recipe_name in parallel | parallel-ssh)
    [ -n "$(ls -A "$PARALLEL_HOME")" ] || fail "GNU parallel kept nothing in the test's own home, $PARALLEL_HOME"
    echo "ok: GNU parallel's files are in the test's own home" ;;
esac
if [ "$recipe_name" = parallel-ssh ]; then
    # Every host took its share: the joblog's second field.
    for host in remote1 remote2 :; do
        awk -F '\t' -v h="$host" 'NR > 1 && $2 == h { found = 1 } END { exit !found }' bank.joblog ||
            fail "no job ran on $host"
    done
    echo "ok: jobs ran on remote1, remote2 and this machine"
fi

# --- a tree that converts whole: status 0, nothing on stderr --------------
make_tree good-only
expect
run_recipe calls.2
[ $status -eq 0 ] || fail "exit status $status although every file converted: $(head -3 stderr)"
[ ! -s stderr ] || fail "stderr although every file converted: $(head -3 stderr)"
check_tree
echo "ok: a whole tree converts with status 0"

# --- nothing to convert: status 0, no line, no call, no file written ------
# An empty folder, then one whose files are none of them inputs. The
# recipe's own records (the joblog, the stamp) are all it may leave.
case $recipe_name in
xargs) records=() ;;
parallel) records=(./bank.joblog) ;;
parallel-ssh) records=(./bank.joblog ./bank.stamp) ;;
esac
mkdir snapshots
# files: every file and folder of the test's own, its sshd's aside.
files() {
    find . \( -path ./ssh -o -path ./snapshots \) -prune -o -print | LC_ALL=C sort
}
for tree in empty others-only; do
    rm -rf bank ./*.joblog ./*.stamp
    mkdir bank
    if [ $tree = others-only ]; then
        mkdir -p "bank/notes/sub folder"
        echo "not an input" >"bank/notes/read me.txt"
        echo "not an input" >"bank/notes/sub folder/list.wem.txt"
    fi
    : >stdout
    : >stderr
    : >calls.none
    files >snapshots/before
    run_recipe calls.none
    [ $status -eq 0 ] || fail "$tree folder: exit status $status: $(head -3 stderr)"
    [ ! -s stderr ] || fail "$tree folder: stderr: $(head -3 stderr)"
    [ ! -s stdout ] || fail "$tree folder: stdout: $(head -3 stdout)"
    [ ! -s calls.none ] || fail "$tree folder: the tool was run: $(head -3 calls.none)"
    files >snapshots/after
    printf '%s\n' ${records[@]+"${records[@]}"} | grep . | LC_ALL=C sort >snapshots/records || true
    LC_ALL=C comm -13 snapshots/before snapshots/after >snapshots/new
    LC_ALL=C comm -23 snapshots/before snapshots/after >snapshots/gone
    cmp -s snapshots/new snapshots/records ||
        fail "$tree folder: files written: $(comm -23 snapshots/new snapshots/records | head -3 | tr '\n' ' ')"
    [ ! -s snapshots/gone ] || fail "$tree folder: files gone: $(head -3 snapshots/gone | tr '\n' ' ')"
done
echo "ok: an empty folder and one without inputs: status 0, no line, no file"

case $recipe_name in parallel | parallel-ssh) ;; *) exit 0 ;; esac

# --- interrupted, resumed, resumed after a fix ------------------------------
make_tree
expect
total=$(all_inputs | wc -l)
run_recipe calls.1 30
[ $status -ne 0 ] || fail "the interrupted run exited 0"
if [ "$recipe_name" = parallel-ssh ]; then
    # The interrupted run is over once its jobs on the hosts are: a job
    # there outlives the ssh that parallel had (the stand-in waits 10 s),
    # as on any machine. What such jobs left on the hosts is theirs, not the
    # resumed run's: it goes.
    for attempt in $(seq 300); do
        pgrep -f "$work/bin/quillmere" >/dev/null || break
        [ "$attempt" -lt 300 ] || fail "jobs of the interrupted run still running on the hosts"
        sleep 0.1
    done
    find machines -mindepth 2 -delete
fi
[ -f bank.joblog ] || fail "no joblog"
# Converted before the interruption: the joblog's jobs with status 0, in the
# order of the recipe's input list.
find bank -type f -name '*.[wW][eE][mM]' -print0 | sort -z | tr '\0' '\n' >list
awk -F '\t' 'NR > 1 && $7 == 0 && $8 == 0 { print $1 }' bank.joblog | sort -n >done.seq
done_count=$(wc -l <done.seq)
[ "$done_count" -gt 0 ] && [ "$done_count" -lt "$total" ] ||
    fail "the interruption left $done_count of $total done"
awk 'NR == FNR { done[$1] = 1; next } done[FNR]' done.seq list | sort >done.files
awk 'NR == FNR { done[$0] = 1; next } !done[$0]' done.files list | sort >left.files

run_recipe calls.2
[ $status -ne 0 ] || fail "the resumed run exited 0 although files failed"
calls calls.2 >calls.sorted
if ! cmp -s calls.sorted left.files; then
    diff left.files calls.sorted | head >&2
    fail "the resumed run did not convert exactly what was left"
fi
check_lines stderr
check_tree
echo "ok: interrupted after $done_count of $total; the resume converted the other $(wc -l <left.files)"

# One broken file mended: the next run converts only the failed ones.
cp expected/failed failed.files
mended=${bad_names[0]}
cp "$example" "bank/$mended"
expect
run_recipe calls.3
[ $status -ne 0 ] || fail "the second resume exited 0 although files failed"
calls calls.3 >calls.sorted
cmp -s calls.sorted <(sort failed.files) || fail "the second resume did not convert exactly the failed files"
grep -qxF "bank/$mended" calls.sorted || fail "the mended file was not converted again"
check_lines stderr
check_tree
echo "ok: the second resume converted only the $(wc -l <failed.files) failed files, the mended one now whole"
