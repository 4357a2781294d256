#!/bin/bash
# User B may write user A's team listing (0664, the team's group) and read
# A's directory, nothing more. While A's run waits at its exchange (held
# here by strace), the sorted file lies beside the listing with the
# listing's access: B opens it, changes the listing (a save in the last
# moment) and asks for a lock on the sorted file, which he gets as soon as
# the run has ended. The run finds the change, puts the listing back and
# returns its sorted file to ZORVEK.$$$, 0600 and A's, still open and now
# locked by B. A's next run in the directory (from cron, say) takes it for
# a live run of A's own and waits for ever. The sound outcome: the next
# run ends within seconds (a file that had the listing's access never gets
# the run's name back).
# shellcheck source=tests/repro/common.sh
. "$(dirname "$0")/common.sh"
[ -x /usr/bin/python3 ] || skip "python3 is not installed"

directory "$WORK/a" zvrepro-a:zvrepro-team 755
put "$WORK/a/LIST" zvrepro-a:zvrepro-team 664 'zeta\n z\nalpha\n a\n'

start_traced "$WORK/a" zvrepro-a zvrepro-team \
  -e trace=renameat2 -e inject=renameat2:delay_enter=3000000:when=2 "$ZORVEK" LIST
wait_until grep -q 'RENAME_EXCHANGE' "$TRACE" || skip "no exchange of names here: $(cat "$RUN_OUT")"
# shellcheck disable=SC2016 # a Python program
as zvrepro-b zvrepro-team /usr/bin/python3 -c '
import fcntl, glob, os, sys, time
directory, pid_file = sys.argv[1], sys.argv[2]
sorted_file = open(glob.glob(directory + "/ZORVEK.$$$.*")[0])
with open(directory + "/LIST", "a") as listing:
    listing.write("beta\n")
with open(pid_file, "w") as out:
    out.write(str(os.getpid()))
fcntl.flock(sorted_file, fcntl.LOCK_EX)
time.sleep(120)
' "$WORK/a" "$LOG/holder" &
PIDS+=($!)
end_traced
sleep 1
[ -s "$LOG/holder" ] && PIDS+=("$(cat "$LOG/holder")")
ls -l "$WORK/a"
start=$(date +%s)
(cd "$WORK/a" && as zvrepro-a zvrepro-team timeout 20 "$ZORVEK" LIST)
status=$?
waited=$(($(date +%s) - start))
[ "$status" = 124 ] && fail "A's next run still waited after ${waited} s (killed by timeout)"
pass "A's next run ended after ${waited} s with status $status"
