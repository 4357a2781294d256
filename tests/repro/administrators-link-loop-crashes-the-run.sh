#!/bin/bash
# The links on the way to the listing's directory are counted against a
# limit, but for the administrator's own links (on a file system whose
# owners are believed), which are followed without counting. A link of
# root's that leads to itself (or any loop of root's links) then has the
# run enter it again and again until its stack runs out: any user who
# names a path through such a loop, root as well, gets a crash (signal
# SIGSEGV, no message) instead of a refusal. The sound outcome: the run
# ends with a message and a failure status of its own.
# shellcheck source=tests/repro/common.sh
. "$(dirname "$0")/common.sh"

directory "$WORK/tree" root:root 755
ln -s loop "$WORK/tree/loop"
ln -s one "$WORK/tree/two"
ln -s two "$WORK/tree/one"
faults=""
for user in root zvrepro-a; do
  for name in loop/INDEX.TXT "$WORK/tree/one/INDEX.TXT"; do
    status=0
    (cd "$WORK/tree" && as "$user" "$(id -gn "$user")" "$ZORVEK" "$name") >"$LOG/out" 2>&1 || status=$?
    cat "$LOG/out"
    # 128 + a signal's number: the run died of it.
    if { [ "$status" -gt 128 ] && [ "$status" -lt 255 ]; } || [ ! -s "$LOG/out" ]; then
      faults="$faults $user on $name: status $status, $(wc -c <"$LOG/out") bytes said;"
    fi
  done
done
[ -z "$faults" ] || fail "$faults"
pass "a loop of root's links is refused with a message"
