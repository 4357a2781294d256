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
command -v strace >/dev/null || skip "strace is not installed"

mkdir "$WORK/team" "$WORK/private" "$WORK/log"
chmod 777 "$WORK/log"
chgrp zvrepro-team "$WORK/team"
chmod 2775 "$WORK/team"
chown zvrepro-a:zvrepro-a "$WORK/private"
chmod 700 "$WORK/private"
printf 'zeta\n secret z\nalpha\n secret a\n' >"$WORK/private/NOTES"
chown zvrepro-a:zvrepro-team "$WORK/private/NOTES"
chmod 664 "$WORK/private/NOTES"
: >"$WORK/log/trace"
chmod 666 "$WORK/log/trace"

sysctl -q fs.protected_hardlinks=0
(cd "$WORK/team" && as zvrepro-a zvrepro-team strace -f -o "$WORK/log/trace" \
  -e trace=renameat2 -e inject=renameat2:delay_enter=2000000:when=1 \
  "$ZORVEK" "$WORK/private/NOTES" >"$WORK/log/out" 2>&1) &
run=$!
PIDS+=("$run")
for _ in $(seq 200); do
  grep -q 'renameat2(' "$WORK/log/trace" && break
  sleep 0.05
done
grep -q "renameat2(.*ZORVEK" "$WORK/log/trace" || skip "the run never came to its move: $(cat "$WORK/log/out")"
as zvrepro-b zvrepro-team ln "$WORK/team/ZORVEK.\$\$\$" "$WORK/team/peek" ||
  skip "the user could not link the run's file"
wait "$run"
sysctl -q fs.protected_hardlinks="$HARDLINKS_WAS"
cat "$WORK/log/out"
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
