#!/usr/bin/env bash
# zorvek on the disks users plug in, through this machine's own kernel:
# exFAT (exfat-fuse) and NTFS (ntfs-3g) on image files, a directory served
# by an OpenSSH server of the test's own on 127.0.0.1 and mounted twice
# with sshfs (two mounts of one directory), and overlayfs (a container's
# root: the listing in the lower layer, copied up). The cases (cases.sh):
# a plain run, the current directory elsewhere and the reverse, the listing
# held open by a reader and a writer, the names' modes sampled at every
# step, two runs on one and on two listings, kill -9 at chosen calls and a
# rerun, a directory the runner may not write, the disk full. It also
# reports whether each file system's own rename over an existing name
# leaves a moment without the name (rename-probe.py).
#
#   disks.sh ZORVEK [--known-failing] [--keep] [--only NAME...]
#
# NAME: exfat, ntfs, sshfs, overlay. Cases that fail for a reason listed in
# KNOWN_FAILING are shown but not counted unless --known-failing is given.
# Exit 0 passed, 1 failed, 77 skipped (not root, no FUSE, tools missing).
# shellcheck source-path=SCRIPTDIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/case-results.sh"

skip() {
  echo "SKIPPED: $*"
  exit 77
}

case_options "disks.sh ZORVEK [--known-failing] [--keep] [--only NAME...]" "$@"
[ ${#only[@]} -gt 0 ] || only=(exfat ntfs sshfs overlay)
wanted() { [[ " ${only[*]} " == *" $1 "* ]]; }

[ "$(id -u)" = 0 ] || skip "mounting the test's disks needs root"
if wanted exfat || wanted ntfs || wanted sshfs; then
  [ -c /dev/fuse ] || skip "no /dev/fuse: FUSE is missing on this machine"
fi
command -v strace >/dev/null || skip "strace is missing (scripts/install-deps disks)"
strace -f -o /dev/null -e inject=getpid:delay_enter=1 true 2>/dev/null ||
  skip "strace cannot trace here (no ptrace)"
for tool in mkfs.exfat:exfat mount.exfat-fuse:exfat mkntfs:ntfs ntfs-3g:ntfs \
  sshfs:sshfs /usr/sbin/sshd:sshfs ssh-keygen:sshfs fusermount3:sshfs; do
  wanted "${tool#*:}" || continue
  command -v "${tool%:*}" >/dev/null ||
    skip "${tool%:*} is missing (scripts/install-deps disks)"
done

scratch=$(mktemp -d /tmp/zorvek-disks.XXXXXX) || skip "cannot make a scratch directory"
chmod 755 "$scratch"
mounted=()
loops=()
sshd_pid=
cleanup() {
  local i
  # Holders and runs of a case cut short keep files open on the mounts.
  for i in $(jobs -p); do
    kill "$i" 2>/dev/null
  done
  wait 2>/dev/null
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" 2>/dev/null
  done
  for i in "${loops[@]}"; do
    losetup -d "$i" 2>/dev/null
  done
  [ -z "$sshd_pid" ] || kill "$sshd_pid" 2>/dev/null
  if [ "$keep" = 1 ]; then
    echo "scratch kept: $scratch"
  else
    rm -rf "$scratch"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP PIPE

mkdir -p "$scratch/m" "$scratch/local"
# The test's own files in a small tmpfs: the sshfs server's directory (it
# can be filled) and the overlay's layers.
mount -t tmpfs -o size=24m,mode=755 zorvek-disks "$scratch/m" || skip "cannot mount a tmpfs here"
mounted+=("$scratch/m")

exec 3>"$scratch/results"
exec 4>"$scratch/log"
export TMPDIR=$scratch/local
ZV_BIN=$zorvek
ZV_FIXTURES=$here/../uml/fixtures
ZV_LOCAL=$scratch/local
source "$here/cases.sh"

started=$(date +%s)
# probe LABEL DIR [OTHER-DIR]: what the file system's own rename shows to
# programs opening the name (through the other mount, when given).
probe() {
  mkdir -p "$2/probe"
  python3 "$here/rename-probe.py" "$1" "$2/probe" ${3:+"$3/probe"} >>"$scratch/probe" 2>&1
  rm -rf "$2/probe"
}

if wanted exfat; then
  truncate -s 16M "$scratch/exfat.img"
  mkdir -p "$scratch/m/exfat"
  # Run by root, exfat-fuse wants a block device: a loop device.
  loop=$(losetup -f --show "$scratch/exfat.img" 2>&4) ||
    skip "no loop device for the exFAT image (losetup: $(tail -1 "$scratch/log"))"
  loops+=("$loop")
  if mkfs.exfat "$loop" >&4 2>&1 &&
    mount.exfat-fuse -o umask=077 "$loop" "$scratch/m/exfat" >&4 2>&1; then
    mounted+=("$scratch/m/exfat")
    base=$scratch/m/exfat/cases other=$base server=$base fill_dir=$scratch/m/exfat has_modes=0 run_as=
    disk_cases exfat
    probe exfat "$scratch/m/exfat"
  else
    echo "FAIL exfat/mount cannot make or mount the exFAT image" >&3
  fi
fi

if wanted ntfs; then
  truncate -s 16M "$scratch/ntfs.img"
  mkdir -p "$scratch/m/ntfs"
  # A disk is a block device, as a USB drive is: a loop device.
  # permissions: the owners and modes of POSIX, kept in the files' own
  # security descriptors (without it every file shows 0777); allow_other:
  # other users than root reach it (the access case).
  loop=$(losetup -f --show "$scratch/ntfs.img" 2>&4) ||
    skip "no loop device for the NTFS image (losetup: $(tail -1 "$scratch/log"))"
  loops+=("$loop")
  if mkntfs -F -Q -q "$loop" >&4 2>&1 &&
    ntfs-3g -o permissions,allow_other "$loop" "$scratch/m/ntfs" >&4 2>&1; then
    mounted+=("$scratch/m/ntfs")
    run_as=
    id -u nobody >/dev/null 2>&1 && run_as=$(id -u nobody)
    base=$scratch/m/ntfs/cases other=$base server=$base fill_dir=$scratch/m/ntfs has_modes=1
    disk_cases ntfs
    probe ntfs "$scratch/m/ntfs"
  else
    echo "FAIL ntfs/mount cannot make or mount the NTFS image" >&3
  fi
fi

if wanted sshfs; then
  # An OpenSSH server of the test's own: throwaway host and user keys, a
  # free port on 127.0.0.1, nothing of the machine's /etc/ssh.
  keys=$scratch/ssh
  mkdir -p "$keys" /run/sshd
  chmod 700 "$keys"
  ssh-keygen -q -t ed25519 -N '' -f "$keys/host" &&
    ssh-keygen -q -t ed25519 -N '' -f "$keys/user" &&
    cp "$keys/user.pub" "$keys/authorized_keys"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$keys/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $keys/host
AuthorizedKeysFile $keys/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile none
Subsystem sftp internal-sftp
EOF
  /usr/sbin/sshd -D -e -f "$keys/sshd_config" 2>"$scratch/sshd.log" &
  sshd_pid=$!
  mkdir -p "$scratch/m/ssh-server" "$scratch/m/ssh-a" "$scratch/m/ssh-b"
  ssh_options=(-o "Port=$port,IdentityFile=$keys/user,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes,LogLevel=ERROR")
  ok=1
  for mount in ssh-a ssh-b; do
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      sshfs "${ssh_options[@]}" "root@127.0.0.1:$scratch/m/ssh-server" "$scratch/m/$mount" 2>>"$scratch/sshfs.log" && break
      pause 0.3
    done
    if mountpoint -q "$scratch/m/$mount"; then
      mounted+=("$scratch/m/$mount")
    else
      ok=0
    fi
  done
  if [ "$ok" = 1 ]; then
    base=$scratch/m/ssh-a/cases other=$scratch/m/ssh-b/cases server=$scratch/m/ssh-server/cases \
      fill_dir=$scratch/m/ssh-server has_modes=1 run_as='' locks_per_mount=1
    disk_cases sshfs
    probe sshfs "$scratch/m/ssh-a"
    probe sshfs "$scratch/m/ssh-a" "$scratch/m/ssh-b"
  else
    echo "FAIL sshfs/mount cannot mount the directory twice: $(tr '\n' ' ' <"$scratch/sshfs.log") $(tr '\n' ' ' <"$scratch/sshd.log")" >&3
  fi
fi

if wanted overlay; then
  # A container's root: the image's layer below, the container's own
  # above (a small tmpfs, to be filled), metadata-only copy-up on.
  o=$scratch/overlay
  mkdir -p "$o/lower/cases" "$o/upper" "$o/work" "$scratch/m/overlay"
  mount -t tmpfs -o size=8m,mode=755 zorvek-upper "$o/upper" && mounted+=("$o/upper")
  mkdir -p "$o/upper/upper" "$o/upper/work"
  # Listings in the lower layer, so that a run copies them up first.
  for name in plain cross1 modes held-reader-same held-writer-same access; do
    fresh "$o/lower/cases/$name"
  done
  if mount -t overlay -o "lowerdir=$o/lower,upperdir=$o/upper/upper,workdir=$o/upper/work,redirect_dir=on,metacopy=on" \
    zorvek-overlay "$scratch/m/overlay" 2>&4; then
    mounted+=("$scratch/m/overlay")
    id -u nobody >/dev/null 2>&1 && run_as=$(id -u nobody)
    base=$scratch/m/overlay/cases other=$base server=$base fill_dir=$o/upper/upper has_modes=1
    disk_cases overlay
    probe overlay "$scratch/m/overlay"
  else
    echo "FAIL overlay/mount cannot mount an overlay here" >&3
  fi
fi
exec 3>&-

case_results "$scratch/results"
echo "--- renames seen on each file system:"
cat "$scratch/probe" 2>/dev/null
case_summary "$scratch/log" "$started"
