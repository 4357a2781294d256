#!/bin/bash
# Init of one power-loss boot (see power-loss.sh). Kernel arguments:
#   ZV_SCRATCH  the host's scratch directory (scenarios, results)
#   ZV_TESTS    tests/uml, for the fixtures and uml-guest.sh
#   ZV_BIN      the zorvek binary
#   ZV_POINT    this boot's crash point k (1, 2, ...)
#   ZV_MODE     main (the calls that change what is on disk) or full
# Boot k checks every scenario's disks as the crash of point k-1 left them,
# with a rerun, then prepares a fresh directory, syncs, runs zorvek killed
# before its k-th crash point (or complete, one past the last) and crashes.
source "$ZV_TESTS/uml-guest.sh"
guest_setup

RUNNER=1001   # runs zorvek
OTHER=1002    # owns the listing whose backup must be a copy
OLD=$ZV_TESTS/fixtures/LIST.in
SORTED=$ZV_TESTS/fixtures/LIST.sorted
k=$ZV_POINT
results=$SCRATCH/results.$k
: >"$results"
mark() { echo "$1 $(cut -d' ' -f1 /proc/uptime)" >>"$SCRATCH/times.$k"; }
mark setup

# Only what a run syncs reaches the disks: no periodic write-back, no
# journal commit of its own for minutes.
echo 1 >/proc/sys/fs/protected_hardlinks
echo 0 >/proc/sys/vm/dirty_writeback_centisecs
echo 360000 >/proc/sys/vm/dirty_expire_centisecs
echo 720000 >/proc/sys/fs/xfs/xfssyncd_centisecs 2>/dev/null

mount_options() {
  case $1 in
    ext4 | btrfs) echo commit=300 ;;
    *) echo defaults ;;
  esac
}

# scenarios: NAME KIND LISTING-DISK LISTING-FS [CWD-DISK CWD-FS]
declare -A kind ldisk cdisk
scenarios=()
while read -r name what ld lfs cd cfs; do
  scenarios+=("$name")
  kind[$name]=$what
  ldisk[$name]=$ld
  cdisk[$name]=${cd:-$ld}
  for pair in "$ld:$lfs" "${cd:+$cd:$cfs}"; do
    [ -n "$pair" ] || continue
    disk=${pair%%:*} fs=${pair#*:}
    mountpoint -q "/tmp/disks/$disk" && continue
    mkdir -p "/tmp/disks/$disk"
    mount -t "$fs" -o "$(mount_options "$fs")" "/dev/$disk" "/tmp/disks/$disk" ||
      echo "FAIL $name $((k - 1)) mount cannot mount $disk ($fs) after the crash" >>"$results"
  done
done <"$SCRATCH/scenarios"

listing_dir() { echo "/tmp/disks/${ldisk[$1]}/p$2"; }
run_dir() { echo "/tmp/disks/${cdisk[$1]}/p$2"; }
listing_arg() {
  if [ "${kind[$1]}" = cross ]; then echo "$(listing_dir "$1" "$2")/LIST"; else echo LIST; fi
}

# as_runner DIR COMMAND...: runs COMMAND in DIR as the runner.
as_runner() {
  local dir=$1
  shift
  (cd "$dir" && setpriv --reuid=$RUNNER --regid=$RUNNER --clear-groups "$@")
}

prepare() {
  local s=$1 p=$2 ldir cdir
  ldir=$(listing_dir "$s" "$p")
  cdir=$(run_dir "$s" "$p")
  rm -rf "$ldir" "$cdir"
  mkdir -p "$ldir" "$cdir"
  cp "$OLD" "$ldir/LIST"
  chmod 644 "$ldir/LIST"
  if [ "${kind[$s]}" = copy ]; then
    # Another user's listing in a shared directory: protected hard links
    # refuse the link, so the backup is a copy.
    chmod 777 "$ldir"
    chown $OTHER:$OTHER "$ldir/LIST"
  else
    chown $RUNNER:$RUNNER "$ldir" "$ldir/LIST" "$cdir"
  fi
}

# Crash points of each scenario: the system calls of a traced run after the
# listing is opened, as NAME OCCURRENCE (the occurrence counted from the
# start, as strace's when= counts).
find_crash_points() {
  local s=$1 cdir
  prepare "$s" trace
  cdir=$(run_dir "$s" trace)
  as_runner "$cdir" strace -f -o "/tmp/trace.$s" "$ZV_BIN" "$(listing_arg "$s" trace)" >/dev/null
  mkdir -p "$SCRATCH/$s"
  awk -v mode="$ZV_MODE" '
    BEGIN {
      split("fsync fdatasync syncfs sync_file_range linkat link renameat renameat2 rename unlinkat unlink", m)
      for (i in m) main[m[i]] = 1
    }
    $2 ~ /^[a-z_0-9]+\(/ {
      name = $2; sub(/\(.*/, "", name)
      count[name]++
      if (opened && name != "exit_group" && (mode == "full" || name in main)) print name, count[name]
      if ($0 ~ /"LIST"/) opened = 1
    }' "/tmp/trace.$s" >"$SCRATCH/$s/points"
  cp "/tmp/trace.$s" "$SCRATCH/$s/trace"
}

fail() { echo "FAIL $s $p $*" >>"$results"; failed=1; }
same() { cmp -s "$1" "$2"; }

# Checks scenario s after the crash of point p, then reruns zorvek there.
check() {
  local s=$1 p=$2 ldir cdir status name before out backup
  ldir=$(listing_dir "$s" "$p")
  cdir=$(run_dir "$s" "$p")
  status=$(head -1 "$SCRATCH/$s/ran.$p")
  failed=0
  local now=other
  if same "$ldir/LIST" "$OLD"; then now=old; elif same "$ldir/LIST" "$SORTED"; then now=sorted; fi
  [ "$now" != other ] || fail listing-intact "the listing holds neither the old nor the sorted bytes:" \
    "$(ls -la "$ldir" | tr '\n' ';')"
  local kept=no
  [ "$now" = old ] && kept=yes
  for name in "$ldir"/LIST.BAK "$ldir"/LIST.[0-9][0-9][0-9]; do
    [ -f "$name" ] || continue
    if same "$name" "$OLD"; then
      kept=yes
    else
      fail backup-complete "backup $(basename "$name") holds $(stat -c %s "$name") bytes, not the old listing"
    fi
  done
  [ "$kept" = yes ] || fail old-kept "the old bytes are under no name: $(ls -la "$ldir" | tr '\n' ';')"
  if [ "$status" = 0 ]; then
    { [ "$now" = sorted ] && same "$ldir/LIST.BAK" "$OLD"; } ||
      fail completed-durable "the run had ended with status 0, but after the crash the listing is $now"
  fi
  local leftovers=("$cdir"/'ZORVEK.$$$' "$cdir"/'ZORVEK.$$$'.*)
  [ "$cdir" = "$ldir" ] || leftovers+=("$ldir"/'ZORVEK.$$$'.*)
  for name in "${leftovers[@]}"; do
    [ -e "$name" ] || continue
    [ "$(stat -c '%a %u' "$name")" = "600 $RUNNER" ] ||
      fail leftover-private "leftover $(basename "$name") has mode $(stat -c '%a, owner %u, %h links' "$name")"
  done
  cp "$ldir/LIST" /tmp/before
  out=$(as_runner "$cdir" "$ZV_BIN" "$(listing_arg "$s" "$p")")
  local rerun=$?
  backup=$(printf '%s\n' "$out" | sed -n 's/^Sicherungskopie: //p')
  if [ "$rerun" -ne 0 ] || ! same "$ldir/LIST" "$SORTED"; then
    fail rerun "the rerun ended with $rerun: $(printf '%s' "$out" | tr '\n' ' ')"
  elif [ -z "$backup" ] || ! same "${backup/#LIST/$ldir/LIST}" /tmp/before; then
    fail rerun "the rerun's backup '$backup' does not hold what the listing held"
  fi
  leftovers=("$cdir"/'ZORVEK.$$$' "$cdir"/'ZORVEK.$$$'.*)
  [ "$cdir" = "$ldir" ] || leftovers+=("$ldir"/'ZORVEK.$$$'.*)
  for name in "${leftovers[@]}"; do
    [ -e "$name" ] && fail rerun-cleans "$(basename "$name") is still there after the rerun"
  done
  [ "$failed" = 1 ] || echo "PASS $s $p" >>"$results"
}

mark mounted
if [ "$k" -gt 1 ]; then
  for s in "${scenarios[@]}"; do
    [ -f "$SCRATCH/$s/ran.$((k - 1))" ] && check "$s" $((k - 1))
  done
fi
if [ "$k" -eq 1 ]; then
  for s in "${scenarios[@]}"; do find_crash_points "$s"; done
fi
active=()
for s in "${scenarios[@]}"; do
  if [ "$k" -le $(($(wc -l <"$SCRATCH/$s/points") + 1)) ]; then
    prepare "$s" "$k"
    active+=("$s")
  fi
done
mark checked
sync
mark synced
flushed=("$results" "$SCRATCH/times.$k")
for s in "${active[@]}"; do
  point=$(sed -n "${k}p" "$SCRATCH/$s/points")
  inject=()
  [ -n "$point" ] && inject=(-e "inject=${point% *}:signal=KILL:when=${point#* }")
  as_runner "$(run_dir "$s" "$k")" strace -f -o /dev/null "${inject[@]}" \
    "$ZV_BIN" "$(listing_arg "$s" "$k")" >/dev/null 2>&1
  echo "$?" >"$SCRATCH/$s/ran.$k"
  echo "${point:-complete}" >>"$SCRATCH/$s/ran.$k"
  flushed+=("$SCRATCH/$s/ran.$k")
done
mark ran
echo "$k" >"$SCRATCH/done.$k"
guest_flush "${flushed[@]}" "$SCRATCH/done.$k"
guest_crash
