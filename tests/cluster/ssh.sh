# The GNU parallel recipes of docs/batch.md, run as written over real ssh:
# two hosts, alpha and beta, each an sshd of this test's own on a loopback
# port, in a mount namespace of its own where /root (the remote home, where
# the non-shared form's copies go) and /run are this test's directories.
# Shared and non-shared forms, names with blanks and non-ASCII letters, a
# failed job resumed; every output compared with a -j run.
. "$(dirname "$0")/common.sh"
need parallel ssh sshd ssh-keygen rsync unshare perl diff
[ "$(id -u)" = 0 ] || { [ "${CI:-}" = true ] && fail "needs root (mount namespaces)"; echo "skipped: not root"; exit 77; }

mkdir -p ssh
ssh-keygen -q -t ed25519 -N '' -f ssh/hostkey || fail "ssh-keygen"
ssh-keygen -q -t ed25519 -N '' -f ssh/userkey || fail "ssh-keygen"
cp ssh/userkey.pub ssh/authorized_keys
: > ssh/config

# One sshd: its home and /run bound over the real ones inside its own
# mount namespace only; unshare and sh exec, so the pid is sshd's.
start_host() {
  host=$1
  port=$(free_port)
  mkdir -p "ssh/$host/home" "ssh/$host/run"
  cat > "ssh/$host/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $work/ssh/hostkey
AuthorizedKeysFile $work/ssh/authorized_keys
PidFile $work/ssh/$host/sshd.pid
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin prohibit-password
SetEnv PATH=$PATH
CONF
  unshare --mount sh -c "mount --bind '$work/ssh/$host/home' /root && mount --bind '$work/ssh/$host/run' /run &&
    mkdir -m 755 /run/sshd && exec /usr/sbin/sshd -D -e -f '$work/ssh/$host/sshd_config'" \
    > "ssh/$host/sshd.log" 2>&1 &
  started $!
  cat >> ssh/config <<CONF
Host $host
  HostName 127.0.0.1
  Port $port
  User root
  IdentityFile $work/ssh/userkey
  IdentitiesOnly yes
  StrictHostKeyChecking no
  UserKnownHostsFile /dev/null
  LogLevel ERROR
  BatchMode yes
CONF
}
start_host alpha
start_host beta
# parallel's own files stay here; its ssh (and the rsync it runs) read this
# test's client configuration.
HOME="$work/home"
mkdir -p "$HOME/.parallel"
touch "$HOME/.parallel/will-cite"
PARALLEL_SSH="ssh -F $work/ssh/config"
export HOME PARALLEL_SSH
for host in alpha beta; do
  wait_for "$PARALLEL_SSH $host true" 20 || { cat ssh/$host/sshd.log >&2; fail "sshd $host did not start"; }
done

make_legacy
make_many 1100
break_one legacy/b/broken.gif

# Shared: a job of names fails (the broken one), the others convert.
run_block 5 && fail "block 5 reported success with a broken input"
grep -q 'legacy/b/broken.gif' block.err || { cat block.err >&2; fail "block 5 did not name the broken input"; }
failed_jobs=$(awk -F'\t' 'NR > 1 && $7 != 0' convert.log | wc -l)
[ "$failed_jobs" -eq 1 ] || { cat convert.log >&2; fail "block 5: $failed_jobs failed jobs, not 1"; }
awk -F'\t' 'NR > 1 { print $2 }' convert.log | sort -u > hosts.txt
grep -qx alpha hosts.txt && grep -qx beta hosts.txt || { cat convert.log >&2; fail "block 5 did not use both hosts"; }

# Resumed after the repair: only the failed job runs again.
repair_one legacy/b/broken.gif
make_reference
lines=$(wc -l < convert.log)
run_block 6 || { cat block.err >&2; fail "block 6 (--resume-failed)"; }
[ $(($(wc -l < convert.log) - lines)) -eq 1 ] || { cat convert.log >&2; fail "block 6 ran more than the failed job"; }
same_as_reference png "blocks 5 and 6"

# Not shared: each input copied to alpha or beta, converted there, brought
# back, removed there (a job per file: the small tree only).
rm -rf png ref legacy/many
make_reference
find legacy -type f -print0 | sort -z > list0
run_block 7 || { cat block.err >&2; fail "block 7 (no shared file system)"; }
same_as_reference png "block 7"
for host in alpha beta; do
  left=$(find "ssh/$host/home" -type f ! -path '*/.parallel/*' ! -path '*/.ssh/*' | head -3)
  [ -z "$left" ] || fail "block 7 left files on $host: $left"
done
awk -F'\t' 'NR > 1 { print $2 }' copy.log | sort -u > hosts.txt
grep -qx alpha hosts.txt && grep -qx beta hosts.txt || fail "block 7 did not use both hosts"
echo "parallel over ssh: ok"
