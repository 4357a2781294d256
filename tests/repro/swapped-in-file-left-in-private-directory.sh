#!/bin/bash
# The run's file leaves the current directory by a rename beside the
# listing. A user B who may write the current directory (a team directory,
# not sticky) but not the listing's directory (A's, 0700) swaps the name
# ZORVEK.$$$ while that rename waits (held here by strace): B moves the
# run's file aside and puts a file of his own under the name. The rename
# carries B's file into A's directory; the run sees it is not its file and
# moves it back, but B has made a new ZORVEK.$$$ meanwhile, so the move
# back finds the name taken and B's file stays in A's private directory
# under a private name, for good: A's later runs cannot open it (mode 000)
# and so never take it for a dead run's. B has written into a directory
# closed to him, as often as he likes.
# The sound outcome: nothing of B's is left in A's directory.
# shellcheck source=tests/repro/common.sh
. "$(dirname "$0")/common.sh"
command -v strace >/dev/null || skip "strace is not installed"

mkdir "$WORK/team" "$WORK/private" "$WORK/log"
chmod 777 "$WORK/log"
chgrp zvrepro-team "$WORK/team"
chmod 2775 "$WORK/team"
chown zvrepro-a:zvrepro-a "$WORK/private"
chmod 700 "$WORK/private"
printf 'zeta\n z\nalpha\n a\n' >"$WORK/private/LIST"
chown zvrepro-a:zvrepro-a "$WORK/private/LIST"
: >"$WORK/log/trace"
chmod 666 "$WORK/log/trace"

run_file="$WORK/team/ZORVEK.\$\$\$"
(cd "$WORK/team" && as zvrepro-a zvrepro-team strace -f -o "$WORK/log/trace" \
  -e trace=renameat2 -e inject=renameat2:delay_enter=3000000:delay_exit=3000000:when=1 \
  "$ZORVEK" "$WORK/private/LIST" >"$WORK/log/out" 2>&1) &
run=$!
PIDS+=("$run")
for _ in $(seq 200); do
  grep -q 'renameat2(' "$WORK/log/trace" && break
  sleep 0.05
done
grep -q "renameat2(.*ZORVEK" "$WORK/log/trace" || skip "the run never came to its move: $(cat "$WORK/log/out")"
# shellcheck disable=SC2016 # expanded by the inner shell
as zvrepro-b zvrepro-team bash -c '
  cd "$1" || exit 1
  echo planted >planted && chmod 000 planted
  mv "ZORVEK.\$\$\$" stolen && mv planted "ZORVEK.\$\$\$"' _ "$WORK/team" ||
  skip "B could not swap the name"
# Once the rename has carried it away, the name is B's to take again.
for _ in $(seq 100); do
  [ -e "$run_file" ] || break
  sleep 0.05
done
[ -e "$run_file" ] && skip "the rename did not take the planted file: $(cat "$WORK/log/out")"
# shellcheck disable=SC2016 # expanded by the inner shell
as zvrepro-b zvrepro-team sh -c 'echo again >"$1"' _ "$run_file"
wait "$run"
# A's next run, in A's own directory, cleans up what dead runs left there.
(cd "$WORK/private" && as zvrepro-a zvrepro-a "$ZORVEK" LIST >>"$WORK/log/out" 2>&1)
cat "$WORK/log/out"
ls -la "$WORK/private"
foreign=$(find "$WORK/private" -mindepth 1 ! -user zvrepro-a)
[ -n "$foreign" ] && fail "B's file lies in A's private directory: $foreign"
pass "nothing of B's was left in A's directory"
