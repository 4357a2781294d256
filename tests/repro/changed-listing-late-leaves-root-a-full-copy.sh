#!/bin/bash
# As in changed-listing-leaves-root-a-full-copy.sh, but B changes the
# listing a moment later: while root's run syncs its sorted file once it
# has been given the listing's access (the third fsync, held here by
# strace). The run fails as it should ("changed during the run"), but the
# way back puts a private copy of the sorted file under ZORVEK.$$$ (the
# file itself, with B's access, is not to stay under the run's name), and
# that copy is a new file, which the emptying of the run's own file does
# not reach: 20 MB of root's stay beside B's listing, which B then
# empties. A sweep over B's directories fills the disk in root's name.
# The sound outcome: a run that failed leaves no room taken in its name.
# shellcheck source=tests/repro/common.sh
. "$(dirname "$0")/common.sh"
command -v strace >/dev/null || skip "strace is not installed"

mkdir "$WORK/disk"
mount -t tmpfs -o size=64m,mode=755 tmpfs "$WORK/disk" || skip "cannot mount a tmpfs"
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
as zvrepro-b zvrepro-b sh -c 'echo more >>"$1"' _ "$WORK/disk/b/LIST.TXT" ||
  skip "B could not change the listing"
end_traced
as zvrepro-b zvrepro-b truncate -s 0 "$WORK/disk/b/LIST.TXT"
ls -ls "$WORK/disk/b"
grep -q 'verändert' "$RUN_OUT" || skip "the run did not see the change: $(cat "$RUN_OUT")"
left="$WORK/disk/b/ZORVEK.\$\$\$"
# 512-byte blocks: more than 1 MB left in root's name.
if [ -e "$left" ] && [ "$(stat -c %b "$left")" -gt 2048 ]; then
  fail "the failed run left $(($(stat -c %b "$left") / 2)) KiB in $(stat -c %U "$left")'s name beside B's empty listing"
fi
pass "the failed run left no room taken"
