#!/bin/bash
# User B's listing of 20 MB is sorted by root's find ... -execdir zorvek
# {} \; in B's directory. B changes the listing while the run syncs its
# sorted file (held here by strace): the run fails as it should ("changed
# during the run"), but leaves ZORVEK.$$$ behind with the whole sorted
# copy, 20 MB of root's, beside B's listing. B then empties the listing:
# B holds nothing, root's leftover keeps the room, outside B's quota
# (and on ext4 in root's reserved blocks). The next directory of B's that
# the sweep reaches costs B the same 20 MB once more, for a moment only:
# a sweep over many such directories fills the disk in root's name. The
# sound outcome: a run that failed leaves no room taken in its name (the
# leftover emptied, as after a failed write).
# shellcheck source=tests/repro/common.sh
. "$(dirname "$0")/common.sh"
command -v strace >/dev/null || skip "strace is not installed"

mkdir "$WORK/disk" "$WORK/log"
mount -t tmpfs -o size=64m,mode=755 tmpfs "$WORK/disk" || skip "cannot mount a tmpfs"
trap 'umount "$WORK/disk"; cleanup' EXIT
mkdir "$WORK/disk/b"
chown zvrepro-b:zvrepro-b "$WORK/disk/b"
# shellcheck disable=SC2016 # expanded by the inner shell
as zvrepro-b zvrepro-b sh -c '{ echo b; seq 3000000 | sed "s/^/ /" | head -c 20971520; printf "\na\n"; } >"$1"' \
  _ "$WORK/disk/b/LIST.TXT"
: >"$WORK/log/trace"

# The first fsync is the sorted file's, once it is written whole.
(cd "$WORK/disk/b" && strace -f -o "$WORK/log/trace" -e trace=fsync \
  -e inject=fsync:delay_enter=3000000:when=1 \
  find . -name '*.TXT' -execdir "$ZORVEK" {} \; >"$WORK/log/out" 2>&1) &
run=$!
PIDS+=("$run")
for _ in $(seq 300); do
  grep -q 'fsync(' "$WORK/log/trace" && break
  sleep 0.05
done
grep -q 'fsync(' "$WORK/log/trace" || skip "the run never came to its sync: $(cat "$WORK/log/out")"
# shellcheck disable=SC2016 # expanded by the inner shell
as zvrepro-b zvrepro-b sh -c 'echo more >>"$1"' _ "$WORK/disk/b/LIST.TXT" ||
  skip "B could not change the listing"
wait "$run"
as zvrepro-b zvrepro-b truncate -s 0 "$WORK/disk/b/LIST.TXT"
cat "$WORK/log/out"
ls -ls "$WORK/disk/b"
df -k "$WORK/disk"
grep -q 'verändert' "$WORK/log/out" || skip "the run did not see the change: $(cat "$WORK/log/out")"
left="$WORK/disk/b/ZORVEK.\$\$\$"
# 512-byte blocks: more than 1 MB left in root's name.
if [ -e "$left" ] && [ "$(stat -c %b "$left")" -gt 2048 ]; then
  fail "the failed run left $(($(stat -c %b "$left") / 2)) KiB in $(stat -c %U "$left")'s name beside B's empty listing"
fi
pass "the failed run left no room taken"
