#!/bin/bash
# User B's listing is five bytes and a hole of 8000 PB (truncate on a
# tmpfs: no room taken, nothing charged). Root sorts the users' listings
# by find ... -execdir zorvek {} \; from cron. The run reads the hole byte
# by byte as a listing, at memory speed, for centuries: root's run never
# ends, and no listing after B's is ever sorted again. The sound outcome:
# the run ends within a minute, the listing sorted (a hole stays a hole)
# or refused.
# shellcheck source=tests/repro/common.sh
. "$(dirname "$0")/common.sh"

mkdir "$WORK/disk"
mount -t tmpfs -o size=64m,mode=755 tmpfs "$WORK/disk" || skip "cannot mount a tmpfs"
trap 'umount "$WORK/disk"; cleanup' EXIT
mkdir "$WORK/disk/b"
chown zvrepro-b:zvrepro-b "$WORK/disk/b"
# shellcheck disable=SC2016 # expanded by the inner shell
as zvrepro-b zvrepro-b sh -c 'printf "b\n1\na" >"$1" && truncate -s 8000P "$1"' _ "$WORK/disk/b/LIST.TXT" ||
  skip "this tmpfs takes no file of 8000 PB"

start=$(date +%s)
(cd "$WORK/disk/b" && timeout 60 find . -name '*.TXT' -execdir "$ZORVEK" {} \;)
status=$?
waited=$(($(date +%s) - start))
ls -ls "$WORK/disk/b"
[ "$status" = 124 ] && fail "root's run on a listing of five bytes still ran after ${waited} s (killed by timeout)"
pass "root's run ended after ${waited} s with status $status"
