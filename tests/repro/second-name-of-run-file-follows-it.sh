#!/bin/bash
# A user who may write the current directory (a team directory, not
# sticky) gives the run's file a second name there while the run works
# (fs.protected_hardlinks=0; held here by strace at the move). The run
# moves ZORVEK.$$$ beside the listing and gives the file the listing's
# access, but B's second name still leads to it: once it is the listing,
# B reads and writes user A's live listing in a directory closed to him
# (0700), for as long as the name stays. The sound outcome: no name
# outside the listing's directory leads to the listing (a refusal with the
# listing unchanged will do).
# shellcheck source=tests/repro/common.sh
. "$(dirname "$0")/common.sh"

directory "$WORK/team" root:zvrepro-team 2775
directory "$WORK/private" zvrepro-a:zvrepro-a 700
put "$WORK/private/NOTES" zvrepro-a:zvrepro-team 664 'zeta\n secret z\nalpha\n secret a\n'

sysctl -q fs.protected_hardlinks=0
start_traced "$WORK/team" zvrepro-a zvrepro-team \
  -e trace=renameat2 -e inject=renameat2:delay_enter=2000000:when=1 "$ZORVEK" "$WORK/private/NOTES"
wait_until traced 1 renameat2
grep -q "renameat2(.*ZORVEK" "$TRACE" || skip "the run never came to its move: $(cat "$RUN_OUT")"
as zvrepro-b zvrepro-team ln "$WORK/team/ZORVEK.\$\$\$" "$WORK/team/peek" ||
  skip "the user could not link the run's file"
end_traced
sysctl -q fs.protected_hardlinks="$HARDLINKS_WAS"
ls -li "$WORK/team" "$WORK/private"
faults=()
if [ "$(stat -c %i "$WORK/team/peek")" = "$(stat -c %i "$WORK/private/NOTES")" ]; then
  faults+=("B's name in the team directory leads to A's listing.")
fi
if as zvrepro-b zvrepro-team grep -q secret "$WORK/team/peek" 2>/dev/null; then
  faults+=("B reads A's sorted listing.")
fi
[ ${#faults[@]} -gt 0 ] && fail "${faults[*]}"
pass "the second name led to nothing of A's"
