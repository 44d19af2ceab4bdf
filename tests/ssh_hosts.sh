# Remote hosts for the batch tests of the recipes over ssh, sourced by them
# (bash): start_hosts makes two "remote" hosts, remote1 and remote2, each an
# sshd of its own on 127.0.0.1 with keys made for the test, no password
# login, an empty home folder for their sessions, and each session started
# in a folder of its own, $work/machines/HOST, with $work/bin first on its
# PATH; the environment's BATCH_* variables reach them. It writes the file
# hosts (two jobs on each, and this machine, ":") and exports PARALLEL_SSH,
# which takes GNU parallel's ssh to the keys and the ports; stop_hosts ends
# both sshd. Needs $work (the test's folder, the current one); exits 77
# where sshd cannot start.
start_hosts() {
    local sshd=/usr/sbin/sshd
    [ -x "$sshd" ] || sshd=$(command -v sshd || true)
    [ -n "$sshd" ] || { echo "skipped: no sshd (openssh-server)" >&2; exit 77; }
    mkdir -p ssh ssh/home
    ssh-keygen -q -t ed25519 -N '' -C quillmere-test -f ssh/host_key
    ssh-keygen -q -t ed25519 -N '' -C quillmere-test -f ssh/user_key
    cp ssh/user_key.pub ssh/authorized_keys
    chmod 600 ssh/authorized_keys ssh/user_key ssh/host_key
    # Privilege separation needs its folder when sshd runs as root.
    if [ "$(id -u)" = 0 ] && [ ! -d /run/sshd ]; then mkdir -p /run/sshd; fi
    : >ssh/known_hosts
    : >ssh/config
    local host port started attempt
    for host in remote1 remote2; do
        mkdir -p "machines/$host"
        started=
        for attempt in 1 2 3 4 5; do
            port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
            # The sessions' HOME is an empty folder: the login user's own
            # shell startup files (which bash reads under sshd) stay out of
            # the recipe's stderr.
            cat >"ssh/$host.sshd" <<EOF
ListenAddress 127.0.0.1:$port
HostKey $work/ssh/host_key
PidFile $work/ssh/$host.pid
AuthorizedKeysFile $work/ssh/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
MaxStartups 100
MaxSessions 100
SetEnv PATH=$work/bin:/usr/local/bin:/usr/bin:/bin HOME=$work/ssh/home
AcceptEnv BATCH_*
ForceCommand cd $work/machines/$host && eval "\$SSH_ORIGINAL_COMMAND"
EOF
            # (Absolute paths: sshd runs itself anew for each connection.)
            if "$sshd" -f "$work/ssh/$host.sshd" -E "$work/ssh/$host.log" 2>>"ssh/$host.log"; then
                started=$port
                break
            fi
        done
        [ -n "$started" ] || { echo "skipped: sshd could not start: $(tail -1 "ssh/$host.log")" >&2; exit 77; }
        echo "[127.0.0.1]:$started $(cut -d' ' -f1,2 ssh/host_key.pub)" >>ssh/known_hosts
        cat >>ssh/config <<EOF
Host $host
  HostName 127.0.0.1
  Port $started
  User $(id -un)
  IdentityFile $work/ssh/user_key
  IdentitiesOnly yes
  UserKnownHostsFile $work/ssh/known_hosts
  StrictHostKeyChecking yes
  BatchMode yes
  LogLevel ERROR
  SendEnv BATCH_*
EOF
    done
    export PARALLEL_SSH="ssh -F $work/ssh/config"
    for host in remote1 remote2; do
        for attempt in $(seq 50); do
            ssh -F ssh/config "$host" true 2>/dev/null && break
            [ "$attempt" -lt 50 ] || { echo "skipped: sshd started but takes no login: $(tail -2 "ssh/$host.log")" >&2; exit 77; }
            sleep 0.1
        done
    done
    printf '2/remote1\n2/remote2\n:\n' >hosts
}
stop_hosts() {
    local pid
    for pid in ssh/*.pid; do [ -f "$pid" ] && kill "$(cat "$pid")" 2>/dev/null; done
    return 0
}
