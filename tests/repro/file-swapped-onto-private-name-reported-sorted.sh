#!/bin/bash
# Root's find ... -execdir zorvek {} \; sorts A's listing (mode 664, the
# team may write it) in a team directory that B may write too. While the
# run syncs its sorted file, once it has the listing's access (the third
# fsync, held here by strace), B either
#  - swap (directory 2775): moves the sorted file away from its private
#    name beside the listing and puts a file of his own there, or
#  - write (directory 3775, sticky): writes his own bytes into the sorted
#    file, which the listing's access lets him write.
# The exchange then gives the listing's name to B's bytes; what comes out
# is A's listing as it was sorted, so the run takes the replacement for
# done and reports "Sortierung erfolgreich." though the listing holds
# B's bytes. (B could write the listing himself, but the run would not
# vouch for it.) The sound outcome: success only with the sorted bytes
# under the listing's name.
# shellcheck source=tests/repro/common.sh
. "$(dirname "$0")/common.sh"
command -v strace >/dev/null || skip "strace is not installed"

put "$WORK/mine" zvrepro-b:zvrepro-team 644 'b was here\n'
sorted=$(printf 'alpha\n a\nzeta\n z')
faults=""
for case in swap:2775 write:3775; do
  how=${case%%:*}
  team=$WORK/$how
  directory "$team" root:zvrepro-team "${case#*:}"
  put "$team/LIST.TXT" zvrepro-a:zvrepro-team 664 'zeta\n z\nalpha\n a\n'
  start_traced "$team" root root -e trace=fsync -e inject=fsync:delay_enter=2000000:when=3 \
    find . -name '*.TXT' -execdir "$ZORVEK" {} \;
  wait_until traced 3 fsync || skip "the run never came to its third sync: $(cat "$RUN_OUT")"
  # shellcheck disable=SC2016 # expanded by the inner shell
  as zvrepro-b zvrepro-team sh -c 'cd "$1" && for f in ZORVEK.\$\$\$.*; do
      if [ "$3" = swap ]; then mv "$f" moved && cp "$2" "$f"; else cat "$2" >"$f"; fi
    done' _ "$team" "$WORK/mine" "$how" || skip "B could not $how the sorted file"
  end_traced
  ls -l "$team"
  if grep -q 'Sortierung erfolgreich' "$RUN_OUT" && [ "$(cat "$team/LIST.TXT")" != "$sorted" ]; then
    faults="$faults $how: success reported, but the listing holds $(tr '\n' '|' <"$team/LIST.TXT");"
  fi
done
[ -z "$faults" ] || fail "$faults"
pass "no success without the sorted bytes under the listing's name"
