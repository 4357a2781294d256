#!/bin/bash
# A link is to be followed only when the runner or the owner of the file
# finally opened owns it. The directories inside a link's text are opened
# by path, so a link among them is followed whoever owns it: user B, who
# may write a team directory, plants "sub" as a link to user A's private
# directory; A's own link INDEX.TXT -> sub/NOTES there then leads root's
# run (find ... -execdir zorvek {} \;) into A's private directory, which is
# sorted and given a backup, though B's link is neither root's nor A's.
# Worse, a link of root's own (INDEX2.TXT -> conf/app.conf) is followed to
# any root file of that name wherever B's "conf" leads (here a directory
# standing in for /etc/someapp). The sound outcome is a refusal with the
# listing unchanged.
# shellcheck source=tests/repro/common.sh
. "$(dirname "$0")/common.sh"

directory "$WORK/team" root:zvrepro-team 3775
directory "$WORK/private" zvrepro-a:zvrepro-a 700
put "$WORK/private/NOTES" zvrepro-a:zvrepro-a 600 'z\nsecret z\na\nsecret a\n'
before=$(md5sum <"$WORK/private/NOTES")

as zvrepro-a zvrepro-team ln -s sub/NOTES "$WORK/team/INDEX.TXT"
as zvrepro-b zvrepro-team ln -s "$WORK/private" "$WORK/team/sub"
mkdir "$WORK/etc"
printf 'zeta=1\nalpha=2\n' >"$WORK/etc/app.conf"
conf_before=$(md5sum <"$WORK/etc/app.conf")
ln -s conf/app.conf "$WORK/team/INDEX2.TXT"
as zvrepro-b zvrepro-team ln -s "$WORK/etc" "$WORK/team/conf"

(cd "$WORK/team" && find . -name '*.TXT' -execdir "$ZORVEK" {} \;)
after=$(md5sum <"$WORK/private/NOTES")
conf_after=$(md5sum <"$WORK/etc/app.conf")
ls -l "$WORK/private" "$WORK/etc"
faults=()
if [ "$before" != "$after" ] || [ -e "$WORK/private/NOTES.BAK" ]; then
  faults+=("root followed user B's directory link into A's private directory.")
fi
if [ "$conf_before" != "$conf_after" ] || [ -e "$WORK/etc/app.BAK" ]; then
  faults+=("Root's own link led through B's directory link to a root file.")
fi
[ ${#faults[@]} -gt 0 ] && fail "${faults[*]}"
pass "the listings behind another user's directory links were left alone"
