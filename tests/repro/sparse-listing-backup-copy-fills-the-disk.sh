#!/bin/bash
# In a team directory (setgid, the team may write it) user B leaves a
# listing that A may read but not write (0644): a few bytes and a hole of
# 40 MB, which takes no room. A sorts the team's listings. A may not link
# B's file (fs.protected_hardlinks), so the old listing is kept as a copy,
# and the copy writes the hole out in full: 40 MB of zeros, A's, charged
# to A. With a hole of a terabyte A's run fills the disk. The sound
# outcome: the backup takes no more room than the listing did (a hole
# stays a hole), or the run is refused.
# shellcheck source=tests/repro/common.sh
. "$(dirname "$0")/common.sh"

scratch_disk "$WORK/disk" 64m
sysctl -q fs.protected_hardlinks=1 || skip "cannot turn fs.protected_hardlinks on"
directory "$WORK/disk/team" root:zvrepro-team 2775
# shellcheck disable=SC2016 # expanded by the inner shell
as zvrepro-b zvrepro-team sh -c 'umask 022 && printf "b\n1\na" >"$1" && truncate -s 40M "$1"' \
  _ "$WORK/disk/team/LIST.TXT"
before=$(stat -c %b "$WORK/disk/team/LIST.TXT")

(cd "$WORK/disk/team" && as zvrepro-a zvrepro-team "$ZORVEK" LIST.TXT)
ls -ls "$WORK/disk/team"
df -k "$WORK/disk"
[ -f "$WORK/disk/team/LIST.BAK" ] || skip "no backup was made"
after=$(stat -c %b "$WORK/disk/team/LIST.BAK")
# 512-byte blocks; a few pages of slack.
if [ "$after" -gt $((before + 64)) ]; then
  fail "the backup takes $((after / 2)) KiB where the listing took $((before / 2)) KiB"
fi
pass "the backup takes $((after / 2)) KiB, the listing took $((before / 2)) KiB"
