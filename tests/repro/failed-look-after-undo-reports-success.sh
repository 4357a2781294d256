#!/bin/bash
# The sync of the listing's directory after the exchange fails (an I/O
# error), so the run puts the old listing back by exchanging again, and
# then looks at the listing's name to see the original there. When that
# look fails as well (one more error of the same failing disk), the run
# takes the way back for impossible and reports "Sortierung erfolgreich."
# with status 0, though the listing's name holds the old listing again;
# the sorted bytes are left under a private name that the next run
# removes. Both errors are injected here by strace at those two calls.
# The sound outcome: status 0 with the sorted listing, or 255 with the
# old one.
# shellcheck source=tests/repro/common.sh
. "$(dirname "$0")/common.sh"
command -v strace >/dev/null || skip "strace is not installed"

mkdir "$WORK/dry" "$WORK/run"
for d in dry run; do printf 'zeta\n z\nalpha\n a\n' >"$WORK/$d/LIST"; done
printf 'alpha\n a\nzeta\n z\n' >"$WORK/sorted"

# A run that succeeds shows where the calls lie: the directory's sync is
# the first fsync after the exchange, and the look at the listing after
# the way back the next newfstatat.
(cd "$WORK/dry" && strace -o "$WORK/trace" -e trace=fsync,newfstatat,renameat2 \
  "$ZORVEK" LIST >/dev/null 2>&1) || skip "a plain run failed here"
read -r sync_call look_call <<<"$(awk '
  /RENAME_EXCHANGE/ { exchanged = 1 }
  /^fsync\(/ { fsyncs++; if (exchanged && !sync_call) { sync_call = fsyncs; looks_before = stats } }
  /^newfstatat\(/ { stats++ }
  END { if (sync_call) print sync_call, looks_before + 1 }' "$WORK/trace")"
[ -n "$sync_call" ] || skip "no exchange of names here (the file system cannot exchange)"

(cd "$WORK/run" && strace -o /dev/null -e trace=fsync,newfstatat \
  -e inject=fsync:error=EIO:when="$sync_call" \
  -e inject=newfstatat:error=EIO:when="$look_call" \
  "$ZORVEK" LIST >"$WORK/out" 2>&1)
status=$?
cat "$WORK/out"
ls -l "$WORK/run"
if [ "$status" = 0 ] && cmp -s "$WORK/run/LIST" "$WORK/sorted"; then
  pass "status 0 with the sorted listing"
fi
if [ "$status" = 255 ] && cmp -s "$WORK/run/LIST" "$WORK/dry/LIST.BAK"; then
  pass "status 255 with the old listing"
fi
fail "status $status, and the listing holds $(cmp -s "$WORK/run/LIST" "$WORK/sorted" && echo the sorted || echo the old) bytes"
