#!/bin/bash
# User B's listing of 20 MB is sorted by root's find ... -execdir zorvek
# {} \; in B's directory. While the run syncs its sorted file once it has
# the listing's access (the third fsync, held here by strace), B moves
# that file, which is his by now, away from the private name beside the
# listing: the exchange fails ("No such file or directory"), and the way
# back leaves a private copy of the sorted file, 20 MB of root's, under
# ZORVEK.$$$ in B's directory. B removes his listing and the moved file:
# B holds nothing, root's copy keeps the room, outside B's quota. Each
# directory of B's that the sweep reaches costs the same again. The sound
# outcome: a failure that another user brought about leaves no room taken
# in the runner's name beside that user's listing.
# shellcheck source=tests/repro/common.sh
. "$(dirname "$0")/common.sh"
command -v strace >/dev/null || skip "strace is not installed"

mkdir "$WORK/disk"
mount -t tmpfs -o size=96m,mode=755 tmpfs "$WORK/disk" || skip "cannot mount a tmpfs"
trap 'umount "$WORK/disk"; cleanup' EXIT
mkdir "$WORK/disk/b"
chown zvrepro-b:zvrepro-b "$WORK/disk/b"
# shellcheck disable=SC2016 # expanded by the inner shell
as zvrepro-b zvrepro-b sh -c '{ echo b; seq 3000000 | sed "s/^/ /" | head -c 20971520; printf "\na\n"; } >"$1"' \
  _ "$WORK/disk/b/LIST.TXT"

# The syncs of a run in the listing's own directory: the sorted file once
# written, the directory once the run's name is gone, the sorted file once
# it has the listing's access.
start_traced "$WORK/disk/b" root root -e trace=fsync -e inject=fsync:delay_enter=3000000:when=3 \
  find . -name '*.TXT' -execdir "$ZORVEK" {} \;
wait_until traced 3 fsync || skip "the run never came to its third sync: $(cat "$RUN_OUT")"
# shellcheck disable=SC2016 # expanded by the inner shell
as zvrepro-b zvrepro-b sh -c 'cd "$1" && for f in ZORVEK.\$\$\$.*; do mv "$f" moved; done' _ "$WORK/disk/b" ||
  skip "B could not move the sorted file away"
end_traced
as zvrepro-b zvrepro-b rm -f "$WORK/disk/b/moved" "$WORK/disk/b/LIST.TXT" "$WORK/disk/b/LIST.BAK"
ls -ls "$WORK/disk/b"
grep -q 'Fehler beim Ersetzen' "$RUN_OUT" || skip "the run did not fail at the exchange: $(cat "$RUN_OUT")"
left="$WORK/disk/b/ZORVEK.\$\$\$"
# 512-byte blocks: more than 1 MB left in root's name.
if [ -e "$left" ] && [ "$(stat -c %b "$left")" -gt 2048 ]; then
  fail "the failed run left $(($(stat -c %b "$left") / 2)) KiB in $(stat -c %U "$left")'s name in B's emptied directory"
fi
pass "the failed run left no room taken"
