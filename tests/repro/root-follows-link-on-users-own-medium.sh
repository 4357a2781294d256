#!/bin/bash
# A symbolic link is followed where its owner is the runner or the file's
# owner. On a medium the user brings (a stick formatted on a machine where
# he is root, mounted in his tree here; likewise a FUSE file system of his
# with allow_other) the owners are whatever the medium says: the user
# makes LIST.TXT there a link of "root's" to a file only root may read,
# elsewhere on the machine. Root's find ... -execdir zorvek {} \; over the
# users' trees follows it, reads that file and writes its sorted bytes into
# ZORVEK.$$$ on the user's medium (the current directory), which he takes
# home: the bytes are on it even after the run removed the file. (The
# target here is another user's private listing; /etc/shadow would do.)
# The sound outcome: the link is refused, and none of the private bytes
# reach the user's medium.
# shellcheck source=tests/repro/common.sh
. "$(dirname "$0")/common.sh"
for tool in mkfs.ext4 losetup; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

mkdir "$WORK/home" "$WORK/home/b" "$WORK/private" "$WORK/log"
chown zvrepro-a:zvrepro-a "$WORK/private"
chmod 700 "$WORK/private"
printf 'zeta\n zvsecret z\nalpha\n zvsecret a\n' >"$WORK/private/PRIV.TXT"
chown zvrepro-a:zvrepro-a "$WORK/private/PRIV.TXT"
chmod 600 "$WORK/private/PRIV.TXT"
chown zvrepro-b:zvrepro-b "$WORK/home/b"

# The user's stick, as made on his own machine: his directory, and in it
# a link that says it is root's.
truncate -s 16M "$WORK/stick.img"
mkfs.ext4 -q -F "$WORK/stick.img" || skip "mkfs.ext4 cannot make an image file here"
loop=$(losetup -f --show "$WORK/stick.img") || skip "no loop device"
# shellcheck disable=SC2317 # called by the trap
unmount() {
  mountpoint -q "$WORK/home/b/stick" && umount "$WORK/home/b/stick"
  losetup -d "$loop"
}
mkdir "$WORK/home/b/stick"
trap 'unmount; cleanup' EXIT
mount -o nosuid,nodev "$loop" "$WORK/home/b/stick" || skip "cannot mount the image"
ln -s "$WORK/private/PRIV.TXT" "$WORK/home/b/stick/LIST.TXT"
# and a link of his own that stays on the stick, which is his to sort.
printf 'zeta\n z\nalpha\n a\n' >"$WORK/home/b/stick/REAL"
ln -s REAL "$WORK/home/b/stick/OWN.TXT"
chown -h zvrepro-b:zvrepro-b "$WORK/home/b/stick" "$WORK/home/b/stick/REAL" "$WORK/home/b/stick/OWN.TXT"
ls -l "$WORK/home/b/stick"

(cd "$WORK/home" && find . -name '*.TXT' -execdir "$ZORVEK" {} \;) >"$WORK/log/out" 2>&1
cat "$WORK/log/out"
umount "$WORK/home/b/stick"
if grep -aq zvsecret "$WORK/stick.img"; then
  fail "the private listing's bytes are on the user's stick"
fi
mount -o nosuid,nodev "$loop" "$WORK/home/b/stick" || fail "cannot mount the image again"
[ "$(cat "$WORK/home/b/stick/REAL")" = "$(printf 'alpha\n a\nzeta\n z')" ] ||
  fail "a link that stays on the stick was not followed"
pass "nothing of the private listing reached the user's stick"
