#!/bin/bash
# User B may write user A's team listing (0664, the team's group) in a
# team directory. While A's run waits after giving its sorted file the
# listing's access (held here by strace), B makes that file 40 MB long (a
# hole: no room of B's is taken) and changes the listing (a save in the
# last moment). The run finds the change and leaves a private copy of its
# sorted file under ZORVEK.$$$, copied from the file as B left it: 40 MB
# of written zeros, A's. With a hole of a terabyte A's run fills the disk.
# The sound outcome: nothing the run leaves behind is larger than what it
# sorted (a file that is no longer as the run wrote it is not copied).
# shellcheck source=tests/repro/common.sh
. "$(dirname "$0")/common.sh"
command -v strace >/dev/null || skip "strace is not installed"

mkdir "$WORK/disk"
mount -t tmpfs -o size=64m,mode=755 tmpfs "$WORK/disk" || skip "cannot mount a tmpfs"
trap 'umount "$WORK/disk"; cleanup' EXIT
mkdir "$WORK/disk/team" "$WORK/log"
chown root:zvrepro-team "$WORK/disk/team"
chmod 2775 "$WORK/disk/team"
chmod 777 "$WORK/log"
printf 'zeta\n z\nalpha\n a\n' >"$WORK/disk/team/LIST"
chown zvrepro-a:zvrepro-team "$WORK/disk/team/LIST"
chmod 664 "$WORK/disk/team/LIST"
: >"$WORK/log/trace"
chmod 666 "$WORK/log/trace"

# The third sync is the sorted file's, once it has the listing's access.
(cd "$WORK/disk/team" && as zvrepro-a zvrepro-team strace -f -o "$WORK/log/trace" \
  -e trace=fsync,fsetxattr,fchmod -e inject=fsync:delay_enter=3000000:when=3 \
  "$ZORVEK" LIST >"$WORK/log/out" 2>&1) &
run=$!
PIDS+=("$run")
for _ in $(seq 200); do
  [ "$(grep -c '^[0-9]* *fsync' "$WORK/log/trace")" -ge 3 ] && break
  sleep 0.05
done
sleep 0.3
grep -q 'fchmod' "$WORK/log/trace" || skip "the sorted file got no access of its own here: $(cat "$WORK/log/out")"
# shellcheck disable=SC2016 # expanded by the inner shell
as zvrepro-b zvrepro-team sh -c '
for f in "$1"/ZORVEK.\$\$\$.*; do truncate -s 40M "$f" || exit 1; done
echo beta >>"$1/LIST"' _ "$WORK/disk/team" || skip "B could not reach the sorted file"
wait "$run"
cat "$WORK/log/out"
ls -ls "$WORK/disk/team"
df -k "$WORK/disk"
used=0
for f in "$WORK/disk/team"/ZORVEK.*; do
  [ -e "$f" ] || continue
  used=$((used + $(stat -c %b "$f")))
done
# 512-byte blocks; a few pages of slack.
if [ "$used" -gt 64 ]; then
  fail "what the run left takes $((used / 2)) KiB for a listing of a few bytes"
fi
pass "what the run left takes $((used / 2)) KiB"
