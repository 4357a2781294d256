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

directory "$WORK/team" root:zvrepro-team 2775
directory "$WORK/private" zvrepro-a:zvrepro-a 700
put "$WORK/private/NOTES" zvrepro-a:zvrepro-a 644 'zeta\n secret z\nalpha\n secret a\n'

run_file="$WORK/team/ZORVEK.\$\$\$"
start_traced "$WORK/team" zvrepro-a zvrepro-team \
  -e trace=renameat2 -e inject=renameat2:delay_enter=3000000:when=1 "$ZORVEK" "$WORK/private/NOTES"
wait_until traced 1 renameat2
grep -q "renameat2(.*ZORVEK" "$TRACE" || skip "the run never came to its move: $(cat "$RUN_OUT")"
read -r size mtime <<<"$(stat -c '%s %.9Y' "$run_file")"
# shellcheck disable=SC2016 # expanded by the inner shell
as zvrepro-b zvrepro-team bash -c '
  cd "$1" || exit 1
  head -c "$2" /dev/zero | tr "\0" "X" >planted
  touch -d "@$3" planted
  mv "ZORVEK.\$\$\$" stolen && mv planted "ZORVEK.\$\$\$"' _ "$WORK/team" "$size" "$mtime"
end_traced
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
