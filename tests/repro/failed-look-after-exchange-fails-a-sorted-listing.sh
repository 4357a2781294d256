#!/bin/bash
# After the exchange the run looks at what came out under the private
# name. When that look fails (an I/O error) the run takes the file for
# another writer's and exchanges back; when the exchange back fails as
# well, the sorted listing stands and the old one gets a second backup
# name, and the run ends with status 255 and "Fehler beim Ersetzen der
# Datei LIST!", though the listing is sorted: status 255 is to mean the
# listing is unchanged. Both errors are injected here by strace.
# The sound outcome: status 0 with the sorted listing, or 255 with the
# old one.
# shellcheck source=tests/repro/common.sh
. "$(dirname "$0")/common.sh"
command -v strace >/dev/null || skip "strace is not installed"

mkdir "$WORK/dry" "$WORK/run"
for d in dry run; do printf 'zeta\n z\nalpha\n a\n' >"$WORK/$d/LIST"; done
printf 'alpha\n a\nzeta\n z\n' >"$WORK/sorted"

# A run that succeeds shows where the calls lie: the look at what came out
# is the first newfstatat after the exchange, the exchange back the next
# renameat2.
(cd "$WORK/dry" && strace -o "$WORK/trace" -e trace=newfstatat,renameat2 \
  "$ZORVEK" LIST >/dev/null 2>&1) || skip "a plain run failed here"
read -r look_call exchange_call <<<"$(awk '
  /^renameat2\(/ { renames++ }
  /RENAME_EXCHANGE/ && !exchange_call { exchange_call = renames + 1; look_call = stats + 1 }
  /^newfstatat\(/ { stats++ }
  END { if (exchange_call) print look_call, exchange_call }' "$WORK/trace")"
[ -n "$look_call" ] || skip "no exchange of names here (the file system cannot exchange)"

(cd "$WORK/run" && strace -o /dev/null -e trace=newfstatat,renameat2 \
  -e inject=newfstatat:error=EIO:when="$look_call" \
  -e inject=renameat2:error=EIO:when="$exchange_call" \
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
