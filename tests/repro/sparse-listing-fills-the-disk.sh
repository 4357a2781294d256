#!/bin/bash
# A user's listing of a few bytes and a hole of 40 MB (truncate: no room
# taken, nothing charged to the user) is sorted by root's
# find ... -execdir zorvek {} \; into a file that holds the hole as 40 MB
# of written zeros, root's while it is written (no quota of the user's
# applies, and on ext4 root may use the reserved blocks) and the user's
# afterwards. With a hole of a terabyte a run fills the disk under every
# other program before it fails. The sound outcome: the sorted listing
# takes no more room than the listing did (a hole stays a hole), or the
# run is refused.
# shellcheck source=tests/repro/common.sh
. "$(dirname "$0")/common.sh"

scratch_disk "$WORK/disk" 64m
directory "$WORK/disk/b" zvrepro-b:zvrepro-b 755
# shellcheck disable=SC2016 # expanded by the inner shell
as zvrepro-b zvrepro-b sh -c 'printf "b\n1\na" >"$1" && truncate -s 40M "$1"' _ "$WORK/disk/b/LIST.TXT"
before=$(stat -c %b "$WORK/disk/b/LIST.TXT")

(cd "$WORK/disk/b" && find . -name '*.TXT' -execdir "$ZORVEK" {} \;)
ls -ls "$WORK/disk/b"
df -k "$WORK/disk"
after=$(stat -c %b "$WORK/disk/b/LIST.TXT")
# 512-byte blocks; a few pages of slack.
if [ "$after" -gt $((before + 64)) ]; then
  fail "the sorted listing takes $((after / 2)) KiB where the listing took $((before / 2)) KiB"
fi
pass "the sorted listing takes $((after / 2)) KiB, the listing took $((before / 2)) KiB"
