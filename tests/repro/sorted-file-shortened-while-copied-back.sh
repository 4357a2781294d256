#!/bin/bash
# User B may write user A's team listing (0664, the team's group) in a
# team directory. A's run gives its sorted file the listing's access, and
# B changes the listing at that moment (held here by strace): the run
# finds the change and copies its sorted file back to ZORVEK.$$$. While
# the copy is about to begin (held as the copy is made private) B empties
# the sorted file,
# which B may write by then. The copy meets the end early, takes that for
# success and gives the copy the size it read first: ZORVEK.$$$ is left
# with NUL bytes where the sorted bytes were said to stay, and nothing
# tells A.
# The sound outcome: what ZORVEK.$$$ holds afterwards is the sorted
# listing or nothing.
# shellcheck source=tests/repro/common.sh
. "$(dirname "$0")/common.sh"

directory "$WORK/team" root:zvrepro-team 2775
put "$WORK/team/LIST" zvrepro-a:zvrepro-team 664 'zeta\n z\nalpha\n a\n'
printf 'alpha\n a\nzeta\n z\n' >"$LOG/sorted"

# The third sync is the sorted file's, once it has the listing's access;
# the third fchmod makes the new ZORVEK.$$$ private, just before the copy
# back (the backup is a link).
start_traced "$WORK/team" zvrepro-a zvrepro-team -e trace=fsync,fchmod \
  -e inject=fsync:delay_enter=3000000:when=3 -e inject=fchmod:delay_exit=3000000:when=3 \
  "$ZORVEK" LIST
wait_until traced 3 fsync
sleep 0.3
traced 2 fchmod || skip "the sorted file got no access of its own here: $(cat "$RUN_OUT")"
as zvrepro-b zvrepro-team sh -c "echo beta >>$WORK/team/LIST" || skip "B could not change the listing"
wait_until traced 3 fchmod || skip "no copy back here: $(cat "$RUN_OUT")"
sleep 0.3
# shellcheck disable=SC2016 # expanded by the inner shell
as zvrepro-b zvrepro-team sh -c '
for f in "$1"/ZORVEK.\$\$\$.*; do truncate -s 0 "$f" || exit 1; done' _ "$WORK/team" ||
  skip "B could not reach the sorted file"
end_traced
ls -l "$WORK/team"
left="$WORK/team/ZORVEK.\$\$\$"
if [ -s "$left" ] && ! cmp -s "$left" "$LOG/sorted"; then
  od -c "$left" | head -3
  fail "ZORVEK.\$\$\$ holds $(stat -c %s "$left") bytes that are not the sorted listing"
fi
pass "ZORVEK.\$\$\$ holds the sorted listing or nothing"
