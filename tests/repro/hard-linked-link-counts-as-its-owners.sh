#!/bin/bash
# A link is to be followed only when the runner or the owner of the file
# finally opened owns it; "owns" is taken from the link's inode, not from
# who put the name there. With fs.protected_hardlinks=0 user B hard-links
# user A's own link (A's shortcut to a file in A's private directory) into
# B's directory under a name root's find matches: root's run then sorts
# A's private file and writes a backup beside it, at B's choosing (A's
# ~/.bashrc or a key file would do as well as a listing). The sound outcome
# is a refusal: the link's name is B's to place.
# shellcheck source=tests/repro/common.sh
. "$(dirname "$0")/common.sh"

directory "$WORK/a" zvrepro-a:zvrepro-a 711
directory "$WORK/a/private" zvrepro-a:zvrepro-a 700
directory "$WORK/b" zvrepro-b:zvrepro-b 755
put "$WORK/a/private/NOTES" zvrepro-a:zvrepro-a 600 'z\nsecret z\na\nsecret a\n'
before=$(md5sum <"$WORK/a/private/NOTES")
as zvrepro-a zvrepro-a ln -s "$WORK/a/private/NOTES" "$WORK/a/shortcut"

sysctl -q fs.protected_hardlinks=0
as zvrepro-b zvrepro-b ln -P "$WORK/a/shortcut" "$WORK/b/X.TXT" ||
  skip "the user could not link the link"
sysctl -q fs.protected_hardlinks="$HARDLINKS_WAS"

(cd "$WORK/b" && find . -name '*.TXT' -execdir "$ZORVEK" {} \;)
after=$(md5sum <"$WORK/a/private/NOTES")
ls -l "$WORK/a/private"
if [ "$before" != "$after" ] || [ -e "$WORK/a/private/NOTES.BAK" ]; then
  fail "root sorted A's private file through a name B placed"
fi
pass "a link B placed led nowhere"
