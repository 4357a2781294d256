#!/bin/bash
# Root sorts user B's listing from a current directory on another file
# system (cron: cd / && zorvek /srv/b/LIST.TXT). B's listing is a few
# bytes and a hole of 40 MB, which takes no room. The run's file keeps the
# hole, but it cannot move between file systems: the copy made beside the
# listing writes the hole out in full, 40 MB of zeros, root's while they
# are written (no quota of B's applies) and B's afterwards. The sound
# outcome: the sorted listing takes no more room than the listing did (a
# hole stays a hole), or the run is refused.
# shellcheck source=tests/repro/common.sh
. "$(dirname "$0")/common.sh"

scratch_disk "$WORK/disk" 64m
scratch_disk "$WORK/elsewhere" 64m
directory "$WORK/disk/b" zvrepro-b:zvrepro-b 755
# shellcheck disable=SC2016 # expanded by the inner shell
as zvrepro-b zvrepro-b sh -c 'printf "b\n1\na" >"$1" && truncate -s 40M "$1"' _ "$WORK/disk/b/LIST.TXT"
before=$(stat -c %b "$WORK/disk/b/LIST.TXT")

(cd "$WORK/elsewhere" && "$ZORVEK" "$WORK/disk/b/LIST.TXT")
ls -ls "$WORK/disk/b"
df -k "$WORK/disk"
after=$(stat -c %b "$WORK/disk/b/LIST.TXT")
# 512-byte blocks; a few pages of slack.
if [ "$after" -gt $((before + 64)) ]; then
  fail "the sorted listing takes $((after / 2)) KiB where the listing took $((before / 2)) KiB"
fi
pass "the sorted listing takes $((after / 2)) KiB, the listing took $((before / 2)) KiB"
