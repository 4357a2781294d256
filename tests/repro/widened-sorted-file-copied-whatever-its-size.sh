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

scratch_disk "$WORK/disk" 64m
directory "$WORK/disk/team" root:zvrepro-team 2775
put "$WORK/disk/team/LIST" zvrepro-a:zvrepro-team 664 'zeta\n z\nalpha\n a\n'

# The third sync is the sorted file's, once it has the listing's access.
start_traced "$WORK/disk/team" zvrepro-a zvrepro-team \
  -e trace=fsync,fsetxattr,fchmod -e inject=fsync:delay_enter=3000000:when=3 "$ZORVEK" LIST
wait_until traced 3 fsync
sleep 0.3
traced 1 fchmod || skip "the sorted file got no access of its own here: $(cat "$RUN_OUT")"
# shellcheck disable=SC2016 # expanded by the inner shell
as zvrepro-b zvrepro-team sh -c '
for f in "$1"/ZORVEK.\$\$\$.*; do truncate -s 40M "$f" || exit 1; done
echo beta >>"$1/LIST"' _ "$WORK/disk/team" || skip "B could not reach the sorted file"
end_traced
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
