#!/bin/bash
# Init of one power-loss boot (see power-loss.sh). Kernel arguments:
#   ZV_SCRATCH  the host's scratch directory (scenarios, results)
#   ZV_TESTS    tests/uml, for the fixtures and uml-guest.sh
#   ZV_BIN      the zorvek binary
#   ZV_POINT    this boot's crash point k (1, 2, ...)
#   ZV_MODE     main (the syncs and the rename) or full (every call)
# Boot k checks every scenario's disks as the crash of point k-1 left them,
# with a rerun, then prepares a fresh directory, syncs, runs zorvek killed
# before its k-th crash point (or complete, one past the last) and crashes.
# Every process costs a fifth of a second in the guest: the checks are
# shell built-ins wherever they can be.
# shellcheck source-path=SCRIPTDIR source=uml-guest.sh
source "$ZV_TESTS/uml-guest.sh"
guest_setup
guest_add_users zvrun:1001 zvother:1002

RUNNER=1001   # runs zorvek
OTHER=1002    # owns the listing whose backup must be a copy
guest_read OLD "$ZV_TESTS/fixtures/LIST.in"
guest_read SORTED "$ZV_TESTS/fixtures/LIST.sorted"
k=$ZV_POINT
results=$SCRATCH/results.$k
exec 3>"$results"

# Only what a run syncs reaches the disks: no periodic write-back, no
# journal commit of its own for minutes.
echo 1 >/proc/sys/fs/protected_hardlinks
echo 0 >/proc/sys/vm/dirty_writeback_centisecs
echo 360000 >/proc/sys/vm/dirty_expire_centisecs
[ -e /proc/sys/fs/xfs/xfssyncd_centisecs ] && echo 720000 >/proc/sys/fs/xfs/xfssyncd_centisecs

# scenarios: NAME KIND LISTING-DISK LISTING-FS [CWD-DISK CWD-FS]
declare -A kind ldisk cdisk mounted
scenarios=()
while read -r name what ld lfs cd cfs; do
  scenarios+=("$name")
  kind[$name]=$what
  ldisk[$name]=$ld
  cdisk[$name]=${cd:-$ld}
  for pair in "$ld:$lfs" "${cd:+$cd:$cfs}"; do
    [ -n "$pair" ] || continue
    disk=${pair%%:*} fs=${pair#*:}
    [ -n "${mounted[$disk]:-}" ] && continue
    mounted[$disk]=1
    options=defaults
    [ "$fs" = xfs ] || options=commit=300
    mkdir "/tmp/disks" "/tmp/disks/$disk" 2>/dev/null
    mount -t "$fs" -o "$options" "/dev/$disk" "/tmp/disks/$disk" ||
      echo "FAIL $name $((k - 1)) mount cannot mount $disk ($fs) after the crash" >&3
  done
done <"$SCRATCH/scenarios"

# Directories of scenario s at point p: ldir (the listing's), cdir (the
# current one), arg (the name given to zorvek).
dirs() {
  ldir=/tmp/disks/${ldisk[$1]}/p$2
  cdir=/tmp/disks/${cdisk[$1]}/p$2
  arg=LIST
  [ "${kind[$1]}" = cross ] && arg=$ldir/LIST
}

prepare() {
  dirs "$1" "$2"
  if [ "${kind[$1]}" = copy ]; then
    # Another user's listing in a shared directory: protected hard links
    # refuse the link, so the backup is a copy.
    install -d -m 777 "$ldir"
    install -m 644 -o $OTHER -g $OTHER "$ZV_TESTS/fixtures/LIST.in" "$ldir/LIST"
  else
    install -d -m 755 -o $RUNNER -g $RUNNER "$ldir" "$cdir"
    install -m 644 -o $RUNNER -g $RUNNER "$ZV_TESTS/fixtures/LIST.in" "$ldir/LIST"
  fi
}

# Crash points of each scenario: the system calls of a traced run after the
# listing is opened, as NAME OCCURRENCE (counted from the start, as
# strace's when= counts). With nothing written back but what is synced, the
# disks change only at a sync: a crash before any call after one sync and
# up to the next leaves the same disks. So the main points are the syncs,
# and the rename as the moment that matters most.
MAIN_CALLS=fsync,fdatasync,syncfs,sync_file_range,renameat,renameat2,rename
find_crash_points() {
  local s=$1 traced=all
  [ "$ZV_MODE" = main ] && traced=openat,$MAIN_CALLS
  prepare "$s" trace
  (cd "$cdir" && strace -f --seccomp-bpf -u zvrun -o "/tmp/trace.$s" -e "trace=$traced" "$ZV_BIN" "$arg" >/dev/null)
  mkdir -p "$SCRATCH/$s"
  awk '
    $2 ~ /^[a-z_0-9]+\(/ {
      name = $2; sub(/\(.*/, "", name)
      count[name]++
      if (opened && name != "exit_group" && (name != "openat" || ENVIRON["ZV_MODE"] == "full"))
        print name, count[name]
      if (name == "openat" && $0 ~ /"LIST"/) opened = 1
    }' "/tmp/trace.$s" >"$SCRATCH/$s/points"
}

fail() { echo "FAIL $s $p $*" >&3; failed=1; }

# Checks scenario s after the crash of point p, then reruns zorvek there.
check() {
  local s=$1 p=$2 status name now kept backup out before bytes after saved
  dirs "$s" "$p"
  { read -r status; read -r point; } <"$SCRATCH/$s/ran.$p"
  failed=0
  # What the crash left, for the record: NAME:old|sorted|BYTES.
  found=
  local names=("$ldir"/*)
  [ "$cdir" = "$ldir" ] || names+=("$cdir"/*)
  for name in "${names[@]}"; do
    [ -f "$name" ] || continue
    guest_read bytes "$name"
    case $bytes in
      "$OLD") found+=" ${name#/tmp/disks/}:old" ;;
      "$SORTED") found+=" ${name#/tmp/disks/}:sorted" ;;
      *) found+=" ${name#/tmp/disks/}:${#bytes}bytes" ;;
    esac
  done
  now=other
  if guest_read before "$ldir/LIST"; then
    [ "$before" = "$OLD" ] && now=old
    [ "$before" = "$SORTED" ] && now=sorted
  fi
  [ "$now" != other ] || fail listing-intact "the listing holds neither the old nor the sorted bytes"
  kept=no
  [ "$now" = old ] && kept=yes
  for name in "$ldir"/LIST.BAK "$ldir"/LIST.[0-9][0-9][0-9]; do
    [ -e "$name" ] || continue
    if guest_read backup "$name" && [ "$backup" = "$OLD" ]; then
      kept=yes
    else
      fail backup-complete "backup ${name##*/} holds ${#backup} bytes, not the old listing"
    fi
  done
  [ "$kept" = yes ] || fail old-kept "the old bytes are under no name"
  if [ "$status" = 0 ]; then
    guest_read backup "$ldir/LIST.BAK"
    if [ "$now" != sorted ] || [ "$backup" != "$OLD" ]; then
      fail completed-durable "the run had ended with status 0, but after the crash the listing is $now"
    fi
  fi
  # Leftovers are private: ZORVEK.$$$, and a private name in the current
  # directory when that is not the listing's, mode 0600 and the runner's;
  # a private name beside the listing, where the sorted file takes the
  # listing's access, owned by the runner or the listing's owner and open
  # no more than the listing (0644; the group class may show the mask of an
  # access list that names the listing's owner).
  local name mode owner links private
  for name in "$cdir"/'ZORVEK.$$$' "$cdir"/'ZORVEK.$$$'.* "$ldir"/'ZORVEK.$$$'.*; do
    [ -e "$name" ] || continue
    read -r mode owner links < <(stat -c '%a %u %h' "$name")
    private=0
    case $name in
      "$ldir"/'ZORVEK.$$$'.*) { [ "$owner" = "$RUNNER" ] || [ "$owner" = "$OTHER" ]; } &&
                   [ $((8#$mode & 8#7113)) -eq 0 ] && private=1 ;;
      *) [ "$mode $owner" = "600 $RUNNER" ] && private=1 ;;
    esac
    [ "$private" = 1 ] ||
      fail leftover-private "leftover ${name#/tmp/disks/} has mode, owner, links $mode $owner $links"
  done
  (cd "$cdir" && setpriv --reuid=$RUNNER --regid=$RUNNER --clear-groups "$ZV_BIN" "$arg" >/tmp/rerun)
  local rerun=$?
  guest_read out /tmp/rerun
  backup=${out#*Sicherungskopie: }
  backup=${backup%%$'\n'*}
  [ "${backup:0:1}" = / ] || backup=$ldir/$backup
  guest_read after "$ldir/LIST"
  if [ "$rerun" -ne 0 ] || [ "$after" != "$SORTED" ]; then
    fail rerun "the rerun ended with $rerun: ${out//$'\n'/ }"
  elif ! guest_read saved "$backup" || [ "$saved" != "$before" ]; then
    fail rerun "the rerun's backup '${backup##*/}' does not hold what the listing held"
  fi
  leftovers=("$cdir"/'ZORVEK.$$$'*)
  [ "$cdir" = "$ldir" ] || leftovers+=("$ldir"/'ZORVEK.$$$'*)
  for name in "${leftovers[@]}"; do
    [ -e "$name" ] && fail rerun-cleans "${name##*/} is still there after the rerun"
  done
  echo "SEEN $s $p$found" >&3
  [ "$failed" = 1 ] || echo "PASS $s $p" >&3
}

if [ "$k" -gt 1 ]; then
  for s in "${scenarios[@]}"; do
    [ -f "$SCRATCH/$s/ran.$((k - 1))" ] && check "$s" $((k - 1))
  done
fi
declare -A points
for s in "${scenarios[@]}"; do
  [ "$k" -eq 1 ] && find_crash_points "$s"
  mapfile -t list <"$SCRATCH/$s/points"
  # Point k: the k-th call; one past the last: a complete run.
  if [ "$k" -le ${#list[@]} ]; then
    points[$s]=${list[k - 1]}
  elif [ "$k" -eq $((${#list[@]} + 1)) ]; then
    points[$s]=complete
  else
    continue
  fi
  prepare "$s" "$k"
done
sync
flushed=("$results")
for s in "${scenarios[@]}"; do
  [ -n "${points[$s]:-}" ] || continue
  dirs "$s" "$k"
  point=${points[$s]}
  inject=(-e trace=none)
  [ "$point" = complete ] || inject=(-e "inject=${point% *}:signal=KILL:when=${point#* }")
  (cd "$cdir" && exec strace -f --seccomp-bpf -u zvrun -o /dev/null "${inject[@]}" "$ZV_BIN" "$arg" >/dev/null 2>&1)
  printf '%s\n%s\n' "$?" "$point" >"$SCRATCH/$s/ran.$k"
  flushed+=("$SCRATCH/$s/ran.$k")
done
echo "$k" >"$SCRATCH/done.$k"
exec 3>&-
guest_flush "${flushed[@]}" "$SCRATCH/done.$k"
guest_crash
