#!/usr/bin/env bash
# Power loss during a run, on real ext4, xfs and btrfs: zorvek runs inside a
# user-mode Linux kernel on image files, is killed before one of its system
# calls (strace), and the machine is powered off at once without writing
# anything back, so that only what the run made durable survives. The next
# boot mounts the disks (journal recovery) and checks:
#   listing-intact     the listing holds the old or the sorted bytes exactly
#   old-kept           the old bytes are kept, in the listing or a backup
#   completed-durable  a run that ended with status 0 left the sorted
#                      listing and its backup
#   backup-complete    every backup name holds the whole old listing
#   leftover-private   a leftover ZORVEK.$$$ or ZORVEK.$$$.* has mode 0600
#                      and belongs to the runner
#   rerun              a later run succeeds, its backup holding what the
#                      listing held
#   rerun-cleans       after it, no ZORVEK.$$$ or ZORVEK.$$$.* is left
# Scenarios, on each file system: the backup as a hard link; the backup as a
# copy (another user's listing in a shared directory, protected hard links);
# the listing on another file system than the current directory.
#
#   power-loss.sh ZORVEK [--full] [--known-failing] [--fs "ext4 xfs btrfs"] [--keep]
#
# Crash points: by default before each sync and the rename, and after a
# complete run (nothing but what is synced reaches the disks in the guest,
# so a crash anywhere between two syncs leaves what a crash before the
# second leaves); --full crashes before every system call after the listing
# is opened (one boot each: long).
# Checks that fail on today's tool (KNOWN_FAILING below) are shown but not
# counted unless --known-failing is given.
# Exit 0 passed, 1 failed, 77 skipped (no user-mode Linux or tools here).
# shellcheck source-path=SCRIPTDIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/uml-host.sh"

declare -A KNOWN_FAILING=(
)

zorvek=
mode=main
known=0
file_systems="ext4 xfs btrfs"
while [ $# -gt 0 ]; do
  case $1 in
    --full) mode=full ;;
    --known-failing) known=1 ;;
    --fs) file_systems=$2; shift ;;
    --keep) UML_KEEP=1 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) zorvek=$(realpath "$1") ;;
  esac
  shift
done
[ -x "$zorvek" ] || { echo "usage: power-loss.sh ZORVEK [--full] [--known-failing] [--fs LIST] [--keep]" >&2; exit 2; }

uml_find_kernel
uml_require_programs strace setpriv mkfs.ext4 mkfs.xfs mkfs.btrfs
uml_make_scratch
uml_stage_code "$zorvek"

# Image files: small, sparse (xfs needs 300 MB, btrfs 114 MB at least).
declare -A image_size=([ext4]=32M [xfs]=300M [btrfs]=128M)
# The current directory of a cross-file-system run lies on the next type.
declare -A next_fs=([ext4]=xfs [xfs]=btrfs [btrfs]=ext4)
disks=()
new_disk() {
  local fs=$1 number=${#disks[@]}
  local image=$UML_SCRATCH/disk$number.img
  truncate -s "${image_size[$fs]}" "$image"
  case $fs in
    ext4) mkfs.ext4 -q -F "$image" ;;
    xfs) mkfs.xfs -q -f "$image" ;;
    btrfs) mkfs.btrfs -q -f "$image" >/dev/null ;;
    *) echo "unknown file system $fs" >&2; exit 2 ;;
  esac || uml_skip "mkfs.$fs cannot make an image file here"
  disks+=("ubd$number=$image")
  local letters=abcdefghijklmnopqrstuvwxyz
  disk_name=ubd${letters:number:1}
}
: >"$UML_SCRATCH/scenarios"
for fs in $file_systems; do
  for what in link copy cross; do
    new_disk "$fs"
    line="$fs-$what $what $disk_name $fs"
    if [ "$what" = cross ]; then
      new_disk "${next_fs[$fs]}"
      line+=" $disk_name ${next_fs[$fs]}"
    fi
    echo "$line" >>"$UML_SCRATCH/scenarios"
  done
done
[ ${#disks[@]} -le 16 ] || { echo "at most 16 disks (five file systems)" >&2; exit 2; }

boot() {
  local k=$1
  uml_boot "$UML_SCRATCH/console.$k" "$here/power-loss-guest.sh" "${disks[@]}" \
    "ZV_SCRATCH=$UML_SCRATCH" "ZV_TESTS=$here" "ZV_BIN=$zorvek" "ZV_POINT=$k" "ZV_MODE=$mode"
}

started=$(date +%s)
last=2  # known after the first boot
k=1
while [ "$k" -le "$last" ]; do
  boot "$k"
  status=$?
  [ "$k" -eq 1 ] && uml_skip_unless_started "$UML_SCRATCH/console.1" "$UML_SCRATCH/started"
  if [ ! -e "$UML_SCRATCH/done.$k" ]; then
    echo "FAIL: boot $k did not finish (status $status); its console:"
    tail -30 "$UML_SCRATCH/console.$k"
    exit 1
  fi
  if [ "$k" -eq 1 ]; then
    most=0
    for points in "$UML_SCRATCH"/*/points; do
      n=$(wc -l <"$points")
      [ "$n" -gt 0 ] || { echo "FAIL: no crash points found in $points"; exit 1; }
      [ "$n" -gt "$most" ] && most=$n
    done
    # One boot past the last point runs complete; one more checks that.
    last=$((most + 2))
    echo "crash points per scenario ($mode): $(for p in "$UML_SCRATCH"/*/points; do
      printf '%s %s  ' "$(basename "$(dirname "$p")")" "$(wc -l <"$p")"; done)"
  fi
  echo "boot $k of $last: $(grep -c '^PASS' "$UML_SCRATCH/results.$k") passed," \
    "$(grep -c '^FAIL' "$UML_SCRATCH/results.$k") failures ($(($(date +%s) - started)) s)"
  k=$((k + 1))
done

counted=0
declare -A known_seen
while read -r verdict scenario point check detail; do
  [ "$verdict" = FAIL ] || continue
  what=$(sed -n 2p "$UML_SCRATCH/$scenario/ran.$point" 2>/dev/null)
  line="$scenario, crashed before ${what:-?}: $check: $detail"
  if [ -n "${KNOWN_FAILING[$check]+set}" ] && [ "$known" -eq 0 ]; then
    known_seen[$check]=1
    echo "known failure (not counted): $line"
  else
    echo "FAIL: $line"
    counted=$((counted + 1))
  fi
done < <(cat "$UML_SCRATCH"/results.*)
for check in "${!known_seen[@]}"; do
  echo "known failing check '$check': ${KNOWN_FAILING[$check]}"
done
for check in "${!KNOWN_FAILING[@]}"; do
  [ -n "${known_seen[$check]+set}" ] || [ "$known" -eq 1 ] ||
    echo "note: known failing check '$check' passed at every crash point"
done
total=$(cat "$UML_SCRATCH"/results.* | grep -c '^PASS')
echo "$total scenario crash points passed every check, $counted failures counted ($(($(date +%s) - started)) s, $mode)"
[ "$counted" -eq 0 ]
