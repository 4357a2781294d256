#!/bin/bash
# Init of the 9p boot (see nine-p.sh). Kernel arguments: ZV_SCRATCH, the
# host's scratch directory (results, log). diod serves a small tmpfs over
# 9P2000.L on 127.0.0.1, the guest mounts it twice (two mounts of one
# directory, as two programs of a WSL machine or a virtual machine's
# shared folder would), and the disk cases (tests/disks/cases.sh) run on
# it as root. One line per case in results: "PASS ID" or "FAIL ID what".
# shellcheck source-path=SCRIPTDIR
# The host's checkout is still in sight before the setup mounts the guest's
# own /tmp; from then on the code is the copy in the scratch area.
source "$(dirname "$0")/uml-guest.sh"
guest_setup
guest_add_users zvrun:1001
exec 3>"$SCRATCH/results"
exec 4>"$SCRATCH/log"
guest_modules 9pnet 9pnet_fd 9p >&4 2>&1

mkdir -p /srv /tmp/m/9p /tmp/m/9p-b /tmp/local
mount -t tmpfs -o mode=755 srv /srv
mkdir -p /srv/9p
mount -t tmpfs -o size=16m,mode=755 ninep /srv/9p
diod -f -n -l 127.0.0.1:564 -e /srv/9p -c /dev/null -L stderr 2>/tmp/diod.log &
ok=1
for mount in 9p 9p-b; do
  for _ in $(seq 30); do
    mount -t 9p -o trans=tcp,port=564,version=9p2000.L,aname=/srv/9p,access=user \
      127.0.0.1 "/tmp/m/$mount" 2>>/tmp/mount-errors && break
    sleep 0.5
  done
  mountpoint -q "/tmp/m/$mount" || ok=0
done
cat /proc/mounts >&4

ZV_FIXTURES=$ZV_TESTS/fixtures
ZV_LOCAL=/tmp/local
export TMPDIR=/tmp/local
# shellcheck source=../disks/cases.sh
source "$ZV_TESTS/cases.sh"
# Every traced call costs the guest much: fewer pauses and kill points.
two_run_steps=fsync
kill_points="write:1 linkat:1 renameat2:1 unlinkat:2"
if [ "$ok" = 1 ]; then
  base=/tmp/m/9p/cases other=/tmp/m/9p-b/cases server=/srv/9p/cases \
    fill_dir=/srv/9p has_modes=1 run_as=1001 locks_per_mount=1
  chmod 777 /srv/9p
  disk_cases 9p
else
  echo "FAIL 9p/mount cannot mount diod's export: $(tr '\n' ' ' </tmp/mount-errors) $(tr '\n' ' ' </tmp/diod.log)" >&3
fi
cp /tmp/diod.log "$SCRATCH/" 2>/dev/null
umount /tmp/m/9p-b /tmp/m/9p
echo finished >"$SCRATCH/done"
exec 3>&- 4>&-
guest_flush "$SCRATCH"/*
guest_poweroff
