#!/bin/bash
# In a sticky team directory user B may read and write user A's listing
# (0664, the team's group) but not replace it. B's run links the backup
# (LIST.BAK, a second name of A's file), shows it, then fails at the
# replacement (EPERM) with status 255 and cannot take the link back: the
# sticky bit keeps B from removing a name of A's file. A stray second name
# of the live listing stays: A's next edits in place change "LIST.BAK"
# too, and A's next run takes LIST.000 for the backup. The sound outcome is
# status 255 with the directory as it was (a refusal before anything is
# made, or an undo that removes what the run made).
# shellcheck source=tests/repro/common.sh
. "$(dirname "$0")/common.sh"

directory "$WORK/team" root:zvrepro-team 3777
directory "$WORK/b" zvrepro-b:zvrepro-b 755
put "$WORK/team/LIST" zvrepro-a:zvrepro-team 664 'b\n1\na\n2\n'

(cd "$WORK/b" && as zvrepro-b zvrepro-team "$ZORVEK" "$WORK/team/LIST")
status=$?
ls -l "$WORK/team"
[ "$status" = 255 ] || skip "the run ended with $status, not a refusal"
names=$(cd "$WORK/team" && echo *)
[ "$names" = "LIST" ] || fail "status 255 left: $names (LIST has $(stat -c %h "$WORK/team/LIST") names)"
pass "the refused run left the directory as it was"
