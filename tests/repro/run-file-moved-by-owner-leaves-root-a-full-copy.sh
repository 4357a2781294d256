#!/bin/bash
# User B's listing of 20 MB is sorted by root's find ... -execdir zorvek
# {} \; in B's directory. While the run syncs the directory once its
# sorted file lies under a private name beside the listing (the second
# fsync, held here by strace), B moves that file, root's and private, to
# a name of his choice, and changes his listing. The run fails as it
# should ("changed during the run"), but the file it made stays whole
# under B's name for it: the emptying of the run's file reaches it only
# while the run's own name leads to it. B removes his listing: root's
# 20 MB keep the room in B's directory, outside B's quota, one more for
# each directory of B's the sweep reaches. The sound outcome: a run that
# failed leaves no room taken in its name, wherever its file was moved.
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
# written, the directory once the run's name is gone from it.
start_traced "$WORK/disk/b" root root -e trace=fsync -e inject=fsync:delay_enter=3000000:when=2 \
  find . -name '*.TXT' -execdir "$ZORVEK" {} \;
wait_until traced 2 fsync || skip "the run never came to its second sync: $(cat "$RUN_OUT")"
# shellcheck disable=SC2016 # expanded by the inner shell
as zvrepro-b zvrepro-b sh -c 'cd "$1" && for f in ZORVEK.\$\$\$.*; do mv "$f" moved; done && echo more >>LIST.TXT' \
  _ "$WORK/disk/b" || skip "B could not move the run's file or change his listing"
end_traced
as zvrepro-b zvrepro-b rm -f "$WORK/disk/b/LIST.TXT" "$WORK/disk/b/LIST.BAK"
ls -ls "$WORK/disk/b"
grep -q 'verändert' "$RUN_OUT" || skip "the run did not see the change: $(cat "$RUN_OUT")"
# 512-byte blocks: more than 1 MB left in root's name.
for left in "$WORK/disk/b"/*; do
  if [ "$(stat -c %U "$left")" = root ] && [ "$(stat -c %b "$left")" -gt 2048 ]; then
    fail "the failed run left $(($(stat -c %b "$left") / 2)) KiB in root's name as $(basename "$left") in B's directory"
  fi
done
pass "the failed run left no room taken"
