#!/bin/bash
# Root's find ... -execdir zorvek {} \; sorts A's listing (mode 664) in a
# team directory (3775). Once the sorted file has the listing's access,
# whoever may write the listing may write it: while the run syncs it (the
# third fsync, held here by strace; a long wait on a large listing),
#  - team: B, of the team, writes bytes of his own of the same size into
#    it;
#  - owner: A, its owner, does the same and sets its modification time
#    back to what it was (the owner may set any time).
# The look just before the exchange compares the size, and the time with
# the sorted file's own state taken after that sync, so neither write is
# seen: the run gives the listing's name to those bytes and reports
# "Sortierung erfolgreich." (The writer could write the listing himself
# afterwards, but the run would not vouch for it.) The sound outcome:
# success only with the sorted bytes under the listing's name.
# shellcheck source=tests/repro/common.sh
. "$(dirname "$0")/common.sh"
command -v strace >/dev/null || skip "strace is not installed"

sorted=$(printf 'alpha\n a\nzeta\n z')
faults=""
for case in team:zvrepro-b:zvrepro-team owner:zvrepro-a:zvrepro-a; do
  how=${case%%:*}
  writer=${case#*:}
  team=$WORK/$how
  directory "$team" root:zvrepro-team 3775
  put "$team/LIST.TXT" zvrepro-a:zvrepro-team 664 'zeta\n z\nalpha\n a\n'
  start_traced "$team" root root -e trace=fsync -e inject=fsync:delay_enter=2000000:when=3 \
    find . -name '*.TXT' -execdir "$ZORVEK" {} \;
  wait_until traced 3 fsync || skip "the run never came to its third sync: $(cat "$RUN_OUT")"
  # shellcheck disable=SC2016 # expanded by the inner shell
  as "${writer%%:*}" "${writer#*:}" sh -c 'cd "$1" && for f in ZORVEK.\$\$\$.*; do
      time=$(stat -c %.9Y "$f") && printf "AAAAA\n A\nZZZZ\n Z\n" >"$f" &&
        if [ "$2" = owner ]; then touch -m -d "@$time" "$f"; fi
    done' _ "$team" "$how" || skip "$how could not rewrite the sorted file"
  end_traced
  ls -l "$team"
  if grep -q 'Sortierung erfolgreich' "$RUN_OUT" && [ "$(cat "$team/LIST.TXT")" != "$sorted" ]; then
    faults="$faults $how: success reported, but the listing holds $(tr '\n' '|' <"$team/LIST.TXT");"
  fi
done
[ -z "$faults" ] || fail "$faults"
pass "no success without the sorted bytes under the listing's name"
