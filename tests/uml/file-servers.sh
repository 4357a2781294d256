#!/usr/bin/env bash
# zorvek on file servers and sticks, with the kernel's own vfat, nfs and
# cifs code: a user-mode Linux guest serves NFS v3 and v4.2 (nfsd, with and
# without root_squash) and SMB 3.1.1 (Samba) to itself over the loopback
# interface only, mounts each server twice (two clients), mounts FAT32
# images, and runs the real binary (file-servers-guest.sh has the cases):
# basic and cross-file-system runs, a listing held open on the same and on
# the other client, two runs from two clients with the first paused at its
# write, sync, link and rename, root_squash, another user's listing;
# byte-exact against the expected output, the old bytes kept, nothing left
# behind. It also reports what each file system does with locks when a
# duplicate descriptor is closed, and with renames over open files.
#
#   file-servers.sh ZORVEK [--known-failing] [--keep]
#
# Cases that fail for a reason outside the tool (KNOWN_FAILING below) are
# shown but not counted unless --known-failing is given.
# Exit 0 passed, 1 failed, 77 skipped (no user-mode Linux or tools here).
# shellcheck source-path=SCRIPTDIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/uml-host.sh"
source "$here/../disks/case-results.sh"

# Cases that fail for a reason outside the tool.
# The two NFS v3 clients are two mounts of one kernel, and the server may
# take both for one lock owner (the client numbers its lock owners per
# server address, the server knows the client by name); in one run of
# three the other client's run did not wait at the write.
one_kernel="two NFS v3 mounts of one kernel: the server may see one lock owner, so the runs need not take turns; a second client in a network namespace of its own would be a real one"
KNOWN_FAILING=(
  [nfs3/turns-at-write]=$one_kernel
  [nfs3/turns-at-fsync]=$one_kernel
  [nfs3/turns-at-linkat]=$one_kernel
  [nfs3/turns-at-renameat]=$one_kernel
)

case_options "file-servers.sh ZORVEK [--known-failing] [--keep]" "$@"
UML_KEEP=$keep

uml_find_kernel
uml_require_programs strace setpriv python3 mkfs.ext4 mkfs.vfat fsck.fat smbd smbpasswd \
  mount.cifs mount.nfs rpcbind rpc.nfsd rpc.mountd rpc.statd exportfs
uml_make_scratch
uml_stage_code "$zorvek"
# One boot for everything: the servers' start alone takes a minute on a
# busy machine.
UML_BOOT_TIMEOUT=${ZORVEK_UML_BOOT_TIMEOUT:-600}

truncate -s 128M "$UML_SCRATCH/server.img"
mkfs.ext4 -q -F "$UML_SCRATCH/server.img" || uml_skip "mkfs.ext4 cannot make an image file here"
for stick in fat fat-other; do
  truncate -s 64M "$UML_SCRATCH/$stick.img"
  mkfs.vfat -F 32 "$UML_SCRATCH/$stick.img" >/dev/null || uml_skip "mkfs.vfat cannot make an image file here"
done

started=$(date +%s)
uml_boot "$UML_SCRATCH/console" "$here/file-servers-guest.sh" \
  "ubd0=$UML_SCRATCH/server.img" "ubd1=$UML_SCRATCH/fat.img" "ubd2=$UML_SCRATCH/fat-other.img" \
  "ZV_SCRATCH=$UML_SCRATCH" "ZV_TESTS=$here" "ZV_BIN=$zorvek"
uml_require_finished $?
case_results "$UML_SCRATCH/results"
echo "--- locks and renames seen on each file system:"
cat "$UML_SCRATCH/probe" 2>/dev/null
case_summary "$UML_SCRATCH/log" "$started"
