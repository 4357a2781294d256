#!/bin/bash
# The run's file leaves the current directory by a rename beside the
# listing. A user who may write the current directory (a team directory,
# not sticky) but not the listing's directory swaps the name ZORVEK.$$$
# while that rename waits (held here by strace): B moves the run's file
# aside and puts a file of his own under the name, of the same size and
# time of last modification (both shown by stat; touch sets them to the
# nanosecond). The rename then carries B's file beside the listing, and
# the look after it compares size and time only: B's file becomes A's
# listing (B's bytes, B's file, in A's private directory), the run says
# "Sortierung erfolgreich.", and the sorted bytes, left under B's name for
# them, get the listing's access (0644 here), so B reads a listing from a
# directory closed to him. The sound outcome: A's listing holds A's
# sorted bytes or is unchanged, and B can read neither.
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
chown zvrepro-a:zvrepro-a "$WORK/private/NOTES"
chmod 644 "$WORK/private/NOTES"
: >"$WORK/log/trace"
chmod 666 "$WORK/log/trace"

run_file="$WORK/team/ZORVEK.\$\$\$"
(cd "$WORK/team" && as zvrepro-a zvrepro-team strace -f -o "$WORK/log/trace" \
  -e trace=renameat2 -e inject=renameat2:delay_enter=3000000:when=1 \
  "$ZORVEK" "$WORK/private/NOTES" >"$WORK/log/out" 2>&1) &
run=$!
PIDS+=("$run")
for _ in $(seq 200); do
  grep -q 'renameat2(' "$WORK/log/trace" && break
  sleep 0.05
done
grep -q "renameat2(.*ZORVEK" "$WORK/log/trace" || skip "the run never came to its move: $(cat "$WORK/log/out")"
read -r size mtime <<<"$(stat -c '%s %.9Y' "$run_file")"
# shellcheck disable=SC2016 # expanded by the inner shell
as zvrepro-b zvrepro-team bash -c '
  cd "$1" || exit 1
  head -c "$2" /dev/zero | tr "\0" "X" >planted
  touch -d "@$3" planted
  mv "ZORVEK.\$\$\$" stolen && mv planted "ZORVEK.\$\$\$"' _ "$WORK/team" "$size" "$mtime"
wait "$run"
cat "$WORK/log/out"
ls -l "$WORK/team" "$WORK/private"
faults=()
if grep -q X "$WORK/private/NOTES" || [ "$(stat -c %U "$WORK/private/NOTES")" != zvrepro-a ]; then
  faults+=("A's listing became B's file.")
fi
if as zvrepro-b zvrepro-team grep -q secret "$WORK/team/stolen" 2>/dev/null; then
  faults+=("B reads A's sorted listing.")
fi
[ ${#faults[@]} -gt 0 ] && fail "${faults[*]}"
pass "the swapped name carried nothing into or out of the listing's directory"
