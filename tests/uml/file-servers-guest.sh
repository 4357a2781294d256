#!/bin/bash
# Init of the file-server boot (see file-servers.sh). Kernel arguments:
#   ZV_SCRATCH  the host's scratch directory (results, probe output)
#   ZV_TESTS    tests/uml
#   ZV_BIN      the zorvek binary
# Disks: ubda ext4 (what the servers export), ubdb and ubdc FAT32 (ubdc is
# mounted as another user's). The guest serves NFS v3 and v4.2 and SMB
# 3.1.1 to itself over the loopback interface only, mounts each twice as
# two clients, and runs zorvek on them. One line per case in results:
# "PASS ID" or "FAIL ID what", ID being MOUNT/CASE.
# shellcheck source-path=SCRIPTDIR source=uml-guest.sh
source "$ZV_TESTS/uml-guest.sh"
guest_setup
guest_add_users zvrun:1001 zvother:1002
RUNNER=1001
OTHER=1002
guest_read OLD "$ZV_TESTS/fixtures/LIST.in"
guest_read SORTED "$ZV_TESTS/fixtures/LIST.sorted"
exec 3>"$SCRATCH/results"
exec 4>"$SCRATCH/log"
note() { echo "$*" >&4; }
# A pause without a process of its own (each costs a fifth of a second).
mkfifo /tmp/pause
exec 9<>/tmp/pause
pause() { read -r -t "$1" -u 9; }

guest_modules nfsd nfsv3 nfsv4 cifs vfat nls_cp437 nls_iso8859_1 nls_utf8 >&4 2>&1
echo 1 >/proc/sys/fs/protected_hardlinks
# The servers' disk at /srv/data; NFS exports it in two bind mounts under
# a tmpfs root, so that v4 clients cross from the root into each export
# with that export's own options.
mkdir -p /tmp/m
mount -t tmpfs -o mode=755 srv /srv
mkdir -p /srv/data /srv/nfs /srv/squash
mount -t ext4 /dev/ubda /srv/data
mkdir -p /srv/data/nfs /srv/data/squash /srv/data/smb
chmod 777 /srv/data/nfs /srv/data/smb
chmod 755 /srv/data/squash
mount --bind /srv/data/nfs /srv/nfs
mount --bind /srv/data/squash /srv/squash

# NFS: rpcbind, statd (v3 locks), mountd, nfsd with the shortest grace
# period, ended at once (no client has state to reclaim).
mount -t tmpfs -o mode=755 nfsstate /var/lib/nfs
mkdir -p /var/lib/nfs/sm /var/lib/nfs/sm.bak /var/lib/nfs/v4recovery /var/lib/nfs/rpc_pipefs /run/rpcbind
touch /var/lib/nfs/etab /var/lib/nfs/rmtab /var/lib/nfs/state
mount -t nfsd nfsd /proc/fs/nfsd
rpcbind -w >&4 2>&1
rpc.statd --no-notify >&4 2>&1
# NFS v4 clients see /srv as the root (/nfs, /squash).
exportfs -o ro,sync,no_subtree_check,crossmnt,fsid=0 127.0.0.0/8:/srv >&4 2>&1
exportfs -o rw,sync,no_subtree_check,no_root_squash,fsid=1 127.0.0.0/8:/srv/nfs >&4 2>&1
exportfs -o rw,sync,no_subtree_check,root_squash,fsid=2 127.0.0.0/8:/srv/squash >&4 2>&1
rpc.mountd >&4 2>&1
rpc.nfsd -G 10 -L 10 4 >&4 2>&1
echo Y >/proc/fs/nfsd/v4_end_grace 2>/dev/null

# SMB: a stand-alone server on 127.0.0.1 only, everything it writes in /tmp.
mkdir -p /tmp/samba/private /tmp/samba/lock /tmp/samba/state /tmp/samba/cache /tmp/samba/run
cat >/tmp/samba/smb.conf <<EOF
[global]
  server role = standalone server
  interfaces = 127.0.0.1/8
  bind interfaces only = yes
  smb ports = 445
  server min protocol = SMB3_11
  private dir = /tmp/samba/private
  lock directory = /tmp/samba/lock
  state directory = /tmp/samba/state
  cache directory = /tmp/samba/cache
  pid directory = /tmp/samba/run
  ncalrpc dir = /tmp/samba/ncalrpc
  binddns dir = /tmp/samba/bind-dns
  log file = /tmp/samba/log.%m
  passdb backend = tdbsam:/tmp/samba/private/passdb.tdb
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
  map to guest = never
[share]
  path = /srv/data/smb
  read only = no
EOF
printf 'zv-secret\nzv-secret\n' | smbpasswd -c /tmp/samba/smb.conf -s -a zvrun >&4 2>&1
smbd -D -s /tmp/samba/smb.conf >&4 2>&1

mount_with_retries() {
  local _
  for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
    mount "$@" 2>>/tmp/mount-errors && return 0
    pause 1
  done
  note "mount $* failed: $(cat /tmp/mount-errors)"
  return 1
}
mounts=()
add_mount() {  # NAME TYPE SOURCE OPTIONS
  mkdir -p "/tmp/m/$1"
  if mount_with_retries -t "$2" -o "$4" "$3" "/tmp/m/$1"; then
    mounts+=("$1")
  else
    echo "FAIL $1/mount cannot mount $3 ($2, $4)" >&3
  fi
}
add_mount fat vfat /dev/ubdb uid=$RUNNER,gid=$RUNNER,fmask=022,dmask=022
add_mount fat-other vfat /dev/ubdc uid=$OTHER,gid=$OTHER,fmask=022,dmask=022
# Two clients of each server: for NFS v3 another server address and no
# shared cache (lockd tells lock owners apart by process); for NFS v4 the
# second mount speaks v4.1: a v4.2 mount of another address would be found
# to reach the same server and share the first one's client identity, and
# its lock owners could coincide with the first mount's. For SMB, a
# connection of its own.
add_mount nfs3 nfs 127.0.0.1:/srv/nfs vers=3,nosharecache
add_mount nfs3-b nfs 127.0.0.2:/srv/nfs vers=3,nosharecache
add_mount nfs42 nfs 127.0.0.1:/nfs vers=4.2,nosharecache
add_mount nfs42-b nfs 127.0.0.2:/nfs vers=4.1,nosharecache
add_mount squash nfs 127.0.0.1:/squash vers=4.2,nosharecache
# The client shows every file with file_mode: 0600, so that a run's own
# ZORVEK.$$$ there is one nobody but its user could have opened, and a
# second run of that user waits for it as long as it takes (with a wider
# file_mode anyone on the client could hold it: the wait would be bounded).
smb_options=vers=3.1.1,username=zvrun,password=zv-secret,uid=$RUNNER,gid=$RUNNER,file_mode=0600,dir_mode=0755,nosharesock
add_mount smb cifs //127.0.0.1/share $smb_options
add_mount smb-b cifs //127.0.0.1/share $smb_options
mkdir -p /tmp/m/local
chmod 777 /tmp/m/local
mounted() { [[ " ${mounts[*]} " == *" $1 "* ]] || [ "$1" = local ]; }
# Each mount's cases lie in a directory of their own (NFS v3 and v4.2 share
# an export): base is that directory through the mount, other the same
# through the second client, server what the server itself has there,
# which the checks read (a client may still show a name's old file).
bases() {
  base=/tmp/m/$1/$1
  case $1 in
    nfs3 | nfs42) other=/tmp/m/$1-b/$1 server=/srv/data/nfs/$1 ;;
    smb) other=/tmp/m/smb-b/smb server=/srv/data/smb/smb ;;
    *) other=$base server=$base ;;
  esac
}
note "mounted: ${mounts[*]}"
cat /proc/mounts >&4

stamp() { note "$(cut -d' ' -f1 /proc/uptime) $*"; }
stamp "servers up and mounted"
case_id=
fail() { echo "FAIL $case_id $*" >&3; failed=1; }
begin() { case_id=$1; failed=0; stamp "$1"; }
end() { [ "$failed" = 1 ] || echo "PASS $case_id" >&3; }

# fresh DIR [OWNER]: an empty directory holding the old listing as LIST.
fresh() {
  mkdir -p "$1"
  chown "${2:-$RUNNER}:${2:-$RUNNER}" "$1" 2>/dev/null
  printf '%s' "$OLD" >"$1/LIST"
  chown "${2:-$RUNNER}:${2:-$RUNNER}" "$1/LIST" 2>/dev/null
}

# run DIR ARG [USER-ID]: zorvek ARG in DIR as the runner (or the given id);
# its output in $out, its status in $status.
run() {
  local uid=${3:-$RUNNER}
  local tracer=()
  [ -n "${ZV_TRACE:-}" ] && tracer=(strace -f -o "$ZV_TRACE")
  (cd "$1" && exec "${tracer[@]}" setpriv --reuid="$uid" --regid="$uid" --clear-groups "$ZV_BIN" "$2" >/tmp/out 2>&1)
  status=$?
  guest_read out /tmp/out
  out=${out//$'\n'/ }
}

# expect_sorted LDIR [CWD]: the run succeeded: the sorted listing, its
# backup holding the old bytes, nothing left in either directory.
expect_sorted() {
  local ldir=$1 cwd=${2:-$1} now saved backup
  [ "$status" = 0 ] || fail "status $status: $out"
  guest_read now "$ldir/LIST"
  [ "$now" = "$SORTED" ] || fail "the listing holds ${#now} bytes, not the sorted listing"
  backup=${out#*Sicherungskopie: }
  backup=${backup%% *}
  [ "${backup:0:1}" = / ] || backup=$ldir/$backup
  guest_read saved "$backup"
  [ "$saved" = "$OLD" ] || fail "the backup '$backup' does not hold the old listing"
  expect_nothing_left "$ldir" "$cwd"
}

expect_nothing_left() {
  local name
  for name in "$1"/'ZORVEK.$$$'* "$2"/'ZORVEK.$$$'*; do
    [ -e "$name" ] && fail "${name##*/} left behind"
  done
}

# expect_unchanged LDIR [CWD]: the run failed cleanly: 255, the old listing.
expect_unchanged() {
  local now
  [ "$status" = 255 ] || fail "status $status, not 255: $out"
  guest_read now "$1/LIST"
  [ "$now" = "$OLD" ] || fail "the listing changed (${#now} bytes)"
}

# Old bytes under the listing or its backup, the listing present.
expect_old_kept() {
  local now saved kept=no name
  guest_read now "$1/LIST" || fail "the listing is gone: $(guest_entries "$1")"
  [ "$now" = "$OLD" ] && kept=yes
  for name in "$1"/LIST.BAK "$1"/LIST.[0-9][0-9][0-9]; do
    guest_read saved "$name" && [ "$saved" = "$OLD" ] && kept=yes
  done
  [ "$kept" = yes ] || fail "the old bytes are under no name: $(guest_entries "$1")"
}

# expect_kept_and_named LDIR: a failed run that named the backup it kept:
# 255, the backup holds the old bytes, the listing the old bytes or nothing.
expect_kept_and_named() {
  local now saved backup
  [ "$status" = 255 ] || fail "status $status, not 255: $out"
  backup=${out#*Sicherungskopie: }
  backup=${backup%% *}
  [ "${backup:0:1}" = / ] || backup=$1/$backup
  if ! guest_read saved "$backup" || [ "$saved" != "$OLD" ]; then
    fail "the named backup '$backup' does not hold the old listing"
  fi
  if guest_read now "$1/LIST"; then
    [ "$now" = "$OLD" ] || fail "the listing holds ${#now} bytes, neither the old bytes nor gone"
  fi
}

for m in fat nfs3 nfs42 smb local; do
  mounted "$m" || continue
  bases "$m"
  d=$base
  mkdir -p "$d"
  chown $RUNNER "$d" 2>/dev/null

  begin "$m/basic"
  fresh "$d/basic"
  run "$d/basic" LIST
  expect_sorted "$server/basic"
  note "$case_id: as the server has them: $(stat -c '%n links %h owner %U mode %a' "$server"/basic/* | tr '\n' ';')"
  end

  [ "$m" = local ] || {
    begin "$m/listing-here-cwd-local"
    fresh "$d/cross1"
    mkdir -p "/tmp/cwd-$m"
    chown $RUNNER "/tmp/cwd-$m"
    run "/tmp/cwd-$m" "$d/cross1/LIST"
    expect_sorted "$server/cross1" "/tmp/cwd-$m"
    end

    begin "$m/listing-local-cwd-here"
    fresh "/tmp/listing-$m"
    mkdir -p "$d/cross2"
    chown $RUNNER "$d/cross2" 2>/dev/null
    run "$d/cross2" "/tmp/listing-$m/LIST"
    expect_sorted "/tmp/listing-$m" "$server/cross2"
    end
  }

  # A listing another program holds open while the run replaces it, on
  # the same client and on the other one; then the holder closes it.
  for holder in same-client other-client; do
    [ "$holder" = other-client ] && [ "$other" = "$base" ] && continue
    begin "$m/held-open-$holder"
    fresh "$d/held-$holder"
    hold=$d/held-$holder
    [ "$holder" = other-client ] && hold=$other/held-$holder
    setpriv --reuid=$RUNNER --regid=$RUNNER --clear-groups sleep 120 <"$hold/LIST" &
    holder_pid=$!
    pause 0.5
    run "$d/held-$holder" LIST
    kill "$holder_pid"
    wait "$holder_pid" 2>/dev/null
    pause 1
    if [ "$status" = 0 ]; then
      expect_sorted "$server/held-$holder"
      expect_old_kept "$server/held-$holder"
    else
      # 255 says the listing is unchanged: after the holder's close too its
      # name leads to the old bytes (a cifs client marks a listing held
      # open on it for deletion before the server refuses the rename, and
      # the name goes with the holder's close unless the run undoes that).
      # A backup the run named holds the old bytes as well.
      expect_unchanged "$server/held-$holder"
      expect_old_kept "$server/held-$holder"
      [[ "$out" == *"Sicherungskopie: "* ]] && expect_kept_and_named "$server/held-$holder"
    fi
    note "$case_id: status $status, $out; left: $(guest_names "$server/held-$holder")"
    end
  done
done

# Two runs in one directory from two clients, the first paused at one step
# (strace delays that call): each listing sorted with its backup, nothing
# left, and the second run ends after the first (they took turns).
turns_case() {
  local m=$1 step=$2 base other server
  bases "$m"
  local d=$base/turns-$2 e=$other/turns-$2 s=$server/turns-$2
  begin "$m/turns-at-$step"
  mkdir -p "$d"
  chown $RUNNER "$d" 2>/dev/null
  printf '%s' "$OLD" >"$d/L1"
  printf '%s' "$OLD" >"$d/L2"
  chown $RUNNER "$d/L1" "$d/L2" 2>/dev/null
  (cd "$d" && strace -f --seccomp-bpf -u zvrun -o /dev/null -e "trace=$step" \
     -e "inject=$step:delay_enter=5000000:when=1" "$ZV_BIN" L1 >"/tmp/turns-$m-$step.1" 2>&1
   echo "$? $EPOCHREALTIME" >"/tmp/turns-$m-$step.end1") &
  local first=$! _
  for _ in $(seq 50); do [ -e "$d/ZORVEK.\$\$\$" ] && break; pause 0.2; done
  pause 1
  (cd "$e" && exec strace -f -o "/tmp/turns-$m-$step.2.trace" -u zvrun "$ZV_BIN" L2 >"/tmp/turns-$m-$step.2" 2>&1)
  local second_status=$? second_end=$EPOCHREALTIME
  [ "$second_status" = 0 ] || { note "$m/turns-at-$step: the other client's run, its last calls:"; tail -25 "/tmp/turns-$m-$step.2.trace" >&4; }
  wait "$first"
  local first_status first_end
  read -r first_status first_end <"/tmp/turns-$m-$step.end1"
  local list now saved
  for list in L1 L2; do
    guest_read now "$s/$list"
    [ "$now" = "$SORTED" ] || fail "$list holds ${#now} bytes, not the sorted listing"
    guest_read saved "$s/${list}.BAK"
    [ "$saved" = "$OLD" ] || fail "${list}.BAK does not hold the old listing"
  done
  [ "$first_status" = 0 ] || fail "the paused run ended with $first_status: $(tr '\n' ' ' <"/tmp/turns-$m-$step.1")"
  [ "$second_status" = 0 ] || fail "the other client's run ended with $second_status: $(tr '\n' ' ' <"/tmp/turns-$m-$step.2")"
  expect_nothing_left "$s" "$s"
  # Paused at the backup's link or its rename onto the listing, the first
  # run is done with its temporary file (the file moved beside the listing
  # before), so there the second need not wait; before, it must.
  if [ "$step" != renameat ] && [ "$step" != linkat ]; then
    [ "${second_end/./}" -gt "${first_end/./}" ] ||
      fail "the other client's run ended before the paused one: they did not take turns"
  fi
  end
}
for step in write fsync linkat renameat; do
  for m in nfs3 nfs42 smb local; do
    mounted "$m" && turns_case "$m" "$step" &
  done
  wait
done

# Another user's listing in a shared directory (protected hard links: the
# backup is a copy), and a run by root behind root_squash.
for m in nfs3 nfs42; do
  mounted "$m" || continue
  begin "$m/second-user"
  bases "$m"
  mkdir -p "$server/second"
  chmod 777 "$server/second"
  printf '%s' "$OLD" >"$server/second/LIST"
  chown $OTHER:$OTHER "$server/second/LIST"
  run "$base/second" LIST
  if [ "$m" = nfs42 ]; then
    # NFS v4 carries no POSIX access lists, so the listing's owner, who
    # cannot stay its owner, cannot keep access by a named entry either:
    # the run refuses, and the listing stays as it was.
    expect_unchanged "$server/second"
  else
    expect_sorted "$server/second"
  fi
  end
done
if mounted squash; then
  # root_squash: root on the client is nobody on the server.
  begin squash/root-in-world-writable-directory
  mkdir -p /srv/squash/open
  chmod 777 /srv/squash/open
  printf '%s' "$OLD" >/srv/squash/open/LIST
  ZV_TRACE=/tmp/squash.trace run /tmp/m/squash/open LIST 0
  [ "$status" = 0 ] || { note "$case_id: its last calls:"; tail -40 /tmp/squash.trace >&4; }
  owner=$(stat -c %u /srv/squash/open/LIST)
  if [ "$status" = 0 ]; then
    expect_sorted /srv/squash/open
    [ "$owner" = 0 ] || fail "the listing's owner changed from root to $owner"
  else
    expect_unchanged /srv/squash/open
  fi
  note "$case_id: status $status, $out; owner now $owner"
  end
  begin squash/root-in-root-directory
  mkdir -p /srv/squash/closed
  printf '%s' "$OLD" >/srv/squash/closed/LIST
  run /tmp/m/squash/closed LIST 0
  expect_unchanged /srv/squash/closed
  expect_nothing_left /srv/squash/closed /srv/squash/closed
  end
fi

if mounted fat; then
  # A long name given by its 8.3 alias, and a name given in other case.
  begin fat/short-alias
  mkdir -p /tmp/m/fat/alias
  printf '%s' "$OLD" >"/tmp/m/fat/alias/Listing of files.txt"
  run /tmp/m/fat/alias 'LISTIN~1.TXT'
  guest_read now "/tmp/m/fat/alias/Listing of files.txt"
  if [ "$status" != 0 ] || [ "$now" != "$SORTED" ]; then
    fail "status $status ($out); the long name holds ${#now} bytes"
  fi
  guest_read saved /tmp/m/fat/alias/LISTIN~1.BAK
  [ "$saved" = "$OLD" ] || fail "LISTIN~1.BAK does not hold the old listing: $(guest_names /tmp/m/fat/alias)"
  expect_nothing_left /tmp/m/fat/alias /tmp/m/fat/alias
  note "$case_id: names after the run: $(guest_names /tmp/m/fat/alias '|')"
  end
  begin fat/other-case
  mkdir -p /tmp/m/fat/case
  printf '%s' "$OLD" >/tmp/m/fat/case/list.txt
  run /tmp/m/fat/case LIST.TXT
  guest_read now /tmp/m/fat/case/list.txt
  if [ "$status" != 0 ] || [ "$now" != "$SORTED" ]; then
    fail "status $status ($out); list.txt holds ${#now} bytes"
  fi
  guest_read saved /tmp/m/fat/case/LIST.BAK
  [ "$saved" = "$OLD" ] || fail "LIST.BAK does not hold the old listing"
  note "$case_id: names after the run: $(guest_names /tmp/m/fat/case '|')"
  end
fi
if mounted fat-other; then
  begin fat/mount-of-another-user
  printf '%s' "$OLD" >/tmp/m/fat-other/LIST
  run /tmp/m/fat-other LIST
  expect_unchanged /tmp/m/fat-other
  expect_nothing_left /tmp/m/fat-other /tmp/m/fat-other
  end
fi

stamp "probes"
# What each file system does with locks and renames over open files.
for m in fat nfs3 nfs42 smb local; do
  mounted "$m" || continue
  bases "$m"
  mkdir -p "$base/probe"
  python3 "$ZV_TESTS/lock-probe.py" "$m" "$base/probe" "$other/probe" >>"$SCRATCH/probe" 2>&1
done
mkdir -p /srv/data/probe
python3 "$ZV_TESTS/lock-probe.py" ext4 /srv/data/probe >>"$SCRATCH/probe" 2>&1

if mounted fat; then
  begin fat/fsck-clean
  umount /tmp/m/fat
  fsck.fat -n /dev/ubdb >/tmp/fsck 2>&1 || fail "fsck.fat: $(tr '\n' ' ' </tmp/fsck)"
  end
fi
for m in smb smb-b squash nfs42-b nfs42 nfs3-b nfs3 fat-other; do
  mounted "$m" && umount "/tmp/m/$m"
done
cp /tmp/samba/log.* "$SCRATCH/" 2>/dev/null
echo 'done' >"$SCRATCH/done"
exec 3>&- 4>&-
guest_flush "$SCRATCH"/*
guest_poweroff
