#!/bin/bash
# A link is followed only where the runner or the owner of the file opened
# owns it, on the way to a directory as well; but the directories of the
# name given on the command line are opened by path, so a link among them
# is followed whoever owns it. Root sweeps the team's tree with full
# names, as a find ... -print0 | xargs -0 -n1 sh -c 'zorvek "$1" || true'
# does: find lists B's directory b/d with its INDEX.TXT, and before the
# run for that name B replaces d by a link of his to user A's private
# directory (a race B wins at leisure while xargs works through the list;
# here the list is made first). Root's run then sorts A's private
# INDEX.TXT and puts a backup beside it, though B's link is neither
# root's nor A's. The sound outcome: the link is refused, A's directory
# unchanged.
# shellcheck source=tests/repro/common.sh
. "$(dirname "$0")/common.sh"

directory "$WORK/team" root:zvrepro-team 3775
directory "$WORK/team/b" zvrepro-b:zvrepro-team 755
directory "$WORK/team/b/d" zvrepro-b:zvrepro-team 755
put "$WORK/team/b/d/INDEX.TXT" zvrepro-b:zvrepro-team 644 'zeta\n z\nalpha\n a\n'
directory "$WORK/private" zvrepro-a:zvrepro-a 700
put "$WORK/private/INDEX.TXT" zvrepro-a:zvrepro-a 600 'zeta\n secret z\nalpha\n secret a\n'
before=$(md5sum <"$WORK/private/INDEX.TXT")

(cd "$WORK" && find "$WORK/team" -name INDEX.TXT -print0 >"$LOG/list")
# shellcheck disable=SC2016 # expanded by the inner shell
as zvrepro-b zvrepro-team sh -c 'mv "$1/d" "$1/d.real" && ln -s "$2" "$1/d"' _ "$WORK/team/b" "$WORK/private" ||
  skip "B could not replace his directory by a link"
# shellcheck disable=SC2016 # expanded by the inner shell
(cd "$WORK" && xargs -0 -n1 sh -c '"$0" "$1" || true' "$ZORVEK" <"$LOG/list") >"$LOG/out" 2>&1
cat "$LOG/out"
ls -l "$WORK/private"
if [ "$(md5sum <"$WORK/private/INDEX.TXT")" != "$before" ] || [ -e "$WORK/private/INDEX.BAK" ]; then
  fail "root's run followed B's link into A's private directory and sorted A's listing"
fi
pass "B's link in the name given was not followed"
