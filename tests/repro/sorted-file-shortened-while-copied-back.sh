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
command -v strace >/dev/null || skip "strace is not installed"

mkdir "$WORK/team" "$WORK/log"
chown root:zvrepro-team "$WORK/team"
chmod 2775 "$WORK/team"
chmod 777 "$WORK/log"
printf 'zeta\n z\nalpha\n a\n' >"$WORK/team/LIST"
printf 'alpha\n a\nzeta\n z\n' >"$WORK/log/sorted"
chown zvrepro-a:zvrepro-team "$WORK/team/LIST"
chmod 664 "$WORK/team/LIST"
: >"$WORK/log/trace"
chmod 666 "$WORK/log/trace"

# The third sync is the sorted file's, once it has the listing's access;
# the third fchmod makes the new ZORVEK.$$$ private, just before the copy
# back (the backup is a link).
(cd "$WORK/team" && as zvrepro-a zvrepro-team strace -f -o "$WORK/log/trace" \
  -e trace=fsync,fchmod \
  -e inject=fsync:delay_enter=3000000:when=3 \
  -e inject=fchmod:delay_exit=3000000:when=3 \
  "$ZORVEK" LIST >"$WORK/log/out" 2>&1) &
run=$!
PIDS+=("$run")
for _ in $(seq 200); do
  [ "$(grep -c '^[0-9]* *fsync' "$WORK/log/trace")" -ge 3 ] && break
  sleep 0.05
done
sleep 0.3
[ "$(grep -c '^[0-9]* *fchmod' "$WORK/log/trace")" -ge 2 ] ||
  skip "the sorted file got no access of its own here: $(cat "$WORK/log/out")"
as zvrepro-b zvrepro-team sh -c "echo beta >>$WORK/team/LIST" || skip "B could not change the listing"
for _ in $(seq 200); do
  [ "$(grep -c '^[0-9]* *fchmod' "$WORK/log/trace")" -ge 3 ] && break
  sleep 0.05
done
[ "$(grep -c '^[0-9]* *fchmod' "$WORK/log/trace")" -ge 3 ] ||
  skip "no copy back here: $(cat "$WORK/log/out")"
sleep 0.3
# shellcheck disable=SC2016 # expanded by the inner shell
as zvrepro-b zvrepro-team sh -c '
for f in "$1"/ZORVEK.\$\$\$.*; do truncate -s 0 "$f" || exit 1; done' _ "$WORK/team" ||
  skip "B could not reach the sorted file"
wait "$run"
cat "$WORK/log/out"
ls -l "$WORK/team"
left="$WORK/team/ZORVEK.\$\$\$"
if [ -s "$left" ] && ! cmp -s "$left" "$WORK/log/sorted"; then
  od -c "$left" | head -3
  fail "ZORVEK.\$\$\$ holds $(stat -c %s "$left") bytes that are not the sorted listing"
fi
pass "ZORVEK.\$\$\$ holds the sorted listing or nothing"
