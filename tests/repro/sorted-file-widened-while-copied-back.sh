#!/bin/bash
# User B may write user A's team listing (0664, the team's group) in a
# team directory. A's run gives its sorted file the listing's access, and
# B changes the listing at that moment (held here by strace): the run
# finds the change and, as the sorted file is still as it wrote it, makes
# a private copy of it under ZORVEK.$$$. Between that look and the copy
# (held at the new file's creation) B writes 20 MB into the sorted file,
# which B may write by then: the run copies all 20 MB into A's private
# file. With more, or with A's current directory on A's own disk, B fills
# A's disk with a file only A can remove.
# The sound outcome: nothing the run leaves behind is larger than what it
# sorted (a file that changed while it was copied is not kept).
# shellcheck source=tests/repro/common.sh
. "$(dirname "$0")/common.sh"

scratch_disk "$WORK/disk" 96m
directory "$WORK/disk/team" root:zvrepro-team 2775
put "$WORK/disk/team/LIST" zvrepro-a:zvrepro-team 664 'zeta\n z\nalpha\n a\n'

# The third sync is the sorted file's, once it has the listing's access;
# the third fchmod makes the new ZORVEK.$$$ private, before the copy.
start_traced "$WORK/disk/team" zvrepro-a zvrepro-team \
  -e trace=fsync,fchmod,copy_file_range,pread64 \
  -e inject=fsync:delay_enter=3000000:when=3 -e inject=fchmod:delay_exit=3000000:when=3 \
  "$ZORVEK" LIST
wait_until traced 3 fsync
sleep 0.3
traced 2 fchmod || skip "the sorted file got no access of its own here: $(cat "$RUN_OUT")"
as zvrepro-b zvrepro-team sh -c "echo beta >>$WORK/disk/team/LIST" ||
  skip "B could not change the listing"
wait_until traced 3 fchmod
sleep 0.3
# shellcheck disable=SC2016 # expanded by the inner shell
as zvrepro-b zvrepro-team sh -c '
for f in "$1"/ZORVEK.\$\$\$.*; do
  dd if=/dev/urandom of="$f" bs=1M count=20 conv=notrunc status=none || exit 1
done' _ "$WORK/disk/team" || skip "B could not reach the sorted file"
end_traced
ls -ls "$WORK/disk/team"
df -k "$WORK/disk"
used=0
for f in "$WORK/disk/team"/ZORVEK.*; do
  [ -e "$f" ] || continue
  [ "$(stat -c %U "$f")" = zvrepro-a ] || continue
  used=$((used + $(stat -c %b "$f")))
done
# 512-byte blocks; a few pages of slack.
if [ "$used" -gt 64 ]; then
  fail "what the run left takes $((used / 2)) KiB for a listing of a few bytes"
fi
pass "what the run left takes $((used / 2)) KiB"
