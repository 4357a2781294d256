# shellcheck shell=bash
# The cases run on every disk a user may plug in: sourced by disks.sh (FUSE
# file systems and overlayfs on this machine) and by the 9p guest of the
# user-mode Linux tests. Needs bash, strace, find and the caller's setup:
#
#   ZV_BIN        the zorvek binary
#   ZV_FIXTURES   the directory of LIST.in and LIST.sorted
#   ZV_LOCAL      a directory on another file system (the cross cases)
#   fd 3          results, one line a case: "PASS ID" or "FAIL ID what"
#   fd 4          the log
#
# A mount is described by three directories, set by the caller before each
# mount's cases (disk_cases NAME): base, where the runs work; other, the
# same directory through a second mount (sshfs) or base again; server, the
# same directory as the file system holding it has it (the checks read
# there: a client may keep a name's old attributes for a while).
# has_modes is 0 where the mount and not the file decides a file's mode
# (exFAT): the 0600 sampling then only notes what it saw. locks_per_mount
# is 1 where a lock is the mounting client's alone (sshfs, 9p): there a
# killed run's ZORVEK.$$$ stops the rerun until the user removes it.

guest_read_file() {  # VAR FILE: the file's bytes in VAR; fails when missing
  printf -v "$1" ''
  [ -f "$2" ] || return 1
  ! IFS= read -r -d '' "$1" <"$2"
}

OLD=
SORTED=
guest_read_file OLD "$ZV_FIXTURES/LIST.in"
guest_read_file SORTED "$ZV_FIXTURES/LIST.sorted"
# A second listing with other bytes, same order: two runs must never mix
# them.
OLD_B=${OLD//notes/notes of B}
SORTED_B=${SORTED//notes/notes of B}
TEMP='ZORVEK.$$$'

note() { echo "$*" >&4; }
case_id=
failed=0
fail() { echo "FAIL $case_id $*" >&3; failed=1; note "FAIL $case_id $*"; }
begin() { case_id=$1; failed=0; note "--- $1 (at ${EPOCHREALTIME%.*})"; }
end() { [ "$failed" = 1 ] || echo "PASS $case_id" >&3; }

# A pause without a process of its own.
pause_fifo=$(mktemp -u "${TMPDIR:-/tmp}/zorvek-pause.XXXXXX")
mkfifo "$pause_fifo"
exec 9<>"$pause_fifo"
rm -f "$pause_fifo"
pause() { read -r -t "$1" -u 9 || true; }

# fresh DIR [NAME [BYTES]]: an empty directory holding the listing. One
# made so beforehand is kept (an overlay's lower layer).
fresh() {
  local now
  if guest_read_file now "$1/${2:-LIST}" && [ "$now" = "${3-$OLD}" ] &&
    [ "$(names_in "$1")" = "${2:-LIST} " ]; then
    return 0
  fi
  rm -rf "$1"
  mkdir -p "$1"
  printf '%s' "${3-$OLD}" >"$1/${2:-LIST}"
}

# run DIR ARG [STRACE-ARG...]: zorvek ARG in DIR (under strace with the
# given arguments); its output in $out (one line), its status in $status.
run() {
  local dir=$1 arg=$2
  shift 2
  local tracer=()
  [ $# -gt 0 ] && tracer=(strace -f -o /dev/null "$@")
  (cd "$dir" && exec "${tracer[@]}" "$ZV_BIN" "$arg" >"$scratch_out" 2>&1)
  status=$?
  guest_read_file out "$scratch_out"
  out=${out//$'\n'/ }
}
scratch_out=$(mktemp "${TMPDIR:-/tmp}/zorvek-out.XXXXXX")

names_in() { find "$1" -mindepth 1 -maxdepth 1 -printf '%f ' 2>/dev/null; }

# settle DIR...: a FUSE file system hears of the last close of a removed
# file after close() returned, and only then drops its hidden name: waits
# up to two seconds for that.
settle() {
  local dir
  for dir in "$@"; do
    for _ in $(seq 20); do
      compgen -G "$dir/.fuse_hidden*" >/dev/null || break
      pause 0.1
    done
  done
}

# expect_only DIR NAME...: DIR holds exactly these names, hidden ones
# (.fuse_hidden...) included.
expect_only() {
  local dir=$1 want have
  shift
  settle "$dir"
  want=
  [ $# -eq 0 ] || want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
  have=$(find "$dir" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | tr '\n' ' ')
  [ "$want" = "$have" ] || fail "${dir##*/} holds [$have], not [$want]"
}

# expect_sorted LDIR [NAME [OLD SORTED]]: status 0, the sorted listing, the
# named backup with the old bytes.
expect_sorted() {
  local ldir=$1 name=${2:-LIST} old=${3-$OLD} sorted=${4-$SORTED} now saved backup
  [ "$status" = 0 ] || fail "status $status: $out"
  guest_read_file now "$ldir/$name"
  [ "$now" = "$sorted" ] || fail "$name holds ${#now} bytes, not the sorted listing"
  [[ "$out" == *"Sicherungskopie: "* ]] || return 0
  backup=${out#*Sicherungskopie: }
  backup=${backup%% *}
  backup=${backup##*/}
  guest_read_file saved "$ldir/$backup"
  [ "$saved" = "$old" ] || fail "the backup '$backup' does not hold the old listing"
}

# expect_unchanged LDIR [NAME [OLD]]: status 255 and the listing's name
# leads to the old bytes.
expect_unchanged() {
  local now
  [ "$status" = 255 ] || fail "status $status, not 255: $out"
  guest_read_file now "$1/${2:-LIST}" || fail "${2:-LIST} is gone: $(names_in "$1")"
  [ "$now" = "${3-$OLD}" ] || fail "${2:-LIST} holds ${#now} bytes, not the old listing"
}

# expect_sound LDIR: whatever the status, the outcome is one of the two
# sound ones (sorted with its backup, or 255 and the old bytes).
expect_sound() {
  if [ "$status" = 0 ]; then expect_sorted "$1"; else expect_unchanged "$1"; fi
}

# expect_no_temp DIR...: no ZORVEK.$$$ name and no hidden removed file;
# after a failed run (status not 0) its ZORVEK.$$$ may stay, private.
expect_no_temp() {
  local dir name mode
  settle "$@"
  for dir in "$@"; do
    for name in "$dir/$TEMP"* "$dir"/.fuse_hidden*; do
      [ -e "$name" ] || continue
      if [ "$status" != 0 ] && [ "${name##*/}" = "$TEMP" ]; then
        mode=$(stat -c %a "$name")
        [ "${has_modes:-1}" = 0 ] || (((8#$mode & 8#177) == 0)) ||
          fail "the failed run's $TEMP is left with mode $mode"
        continue
      fi
      fail "${name##*/} left behind in ${dir##*/}"
    done
  done
  return 0
}

# Mode sampling: while a run goes on, no file in a watched directory is
# seen more open than that directory's limit: the listing's own mode in the
# listing's directory (where its old bytes may lie under a private name
# for a moment), 0600 in a current directory of its own.
# start_sampling DIR MODE [DIR MODE...]; stop_sampling checks what was seen.
sample_file=
sampler=
start_sampling() {
  sample_file=$(mktemp "${TMPDIR:-/tmp}/zorvek-modes.XXXXXX")
  local stop=$sample_file.stop dirs=() limits=()
  while [ $# -gt 0 ]; do
    dirs+=("$1")
    limits+=("$2")
    shift 2
  done
  (while [ ! -e "$stop" ]; do
     for i in "${!dirs[@]}"; do
       find "${dirs[i]}" -mindepth 1 -maxdepth 1 -type f -printf "${limits[i]} %m %p\n" 2>/dev/null
     done
   done >"$sample_file") &
  sampler=$!
}
stop_sampling() {
  touch "$sample_file.stop"
  wait "$sampler"
  local limit mode name seen=0 open=()
  while read -r limit mode name; do
    seen=$((seen + 1))
    if (((8#$mode & ~8#$limit & 8#777) != 0)); then
      name=${name#"$server"/}
      [[ " ${open[*]} " == *" $name:$mode "* ]] || open+=("$name:$mode")
    fi
  done <"$sample_file"
  note "$case_id: $seen names sampled"
  if [ ${#open[@]} -gt 0 ]; then
    if [ "${has_modes:-1}" = 1 ]; then
      fail "names more open than 0600 while the run went on: ${open[*]}"
    else
      note "$case_id: no modes of its own here, the mount's: ${open[*]}"
    fi
  fi
  rm -f "$sample_file" "$sample_file.stop"
}

# The steps at which two runs pause, and the calls (the first or second of
# their kind) at which a run is killed; a slow machine may take fewer.
two_run_steps=${two_run_steps:-write fsync linkat renameat2}
kill_points=${kill_points:-write:1 fsync:1 linkat:1 linkat:2 renameat2:1 unlinkat:1 fchmod:2 renameat2:2 unlinkat:2}

# The calls at which a run pauses for the sampling.
slow_calls=fchmod,fchown,fsetxattr,fsync,linkat,renameat2,unlinkat,close

# disk_cases NAME: every case on the mount described by base, other and
# server (see above).
# shellcheck disable=SC2154 # base, other and server are the caller's
disk_cases() {
  local m=$1 d s o step when
  mkdir -p "$base"

  begin "$m/plain"
  d=$base/plain s=$server/plain
  fresh "$d"
  run "$d" LIST
  expect_sorted "$s"
  expect_only "$s" LIST LIST.BAK
  end

  begin "$m/listing-here-cwd-elsewhere"
  d=$base/cross1 s=$server/cross1
  fresh "$d"
  rm -rf "$ZV_LOCAL/cwd-$m"
  mkdir -p "$ZV_LOCAL/cwd-$m"
  run "$ZV_LOCAL/cwd-$m" "$d/LIST"
  expect_sorted "$s"
  expect_only "$s" LIST LIST.BAK
  expect_only "$ZV_LOCAL/cwd-$m"
  end

  begin "$m/listing-elsewhere-cwd-here"
  d=$base/cross2 s=$server/cross2
  rm -rf "$d"
  mkdir -p "$d"
  fresh "$ZV_LOCAL/listing-$m"
  # The sorted file is made here and copied beside the listing: no name
  # here may be more open than 0600 meanwhile.
  start_sampling "$s" 600 "$ZV_LOCAL/listing-$m" 644
  run "$d" "$ZV_LOCAL/listing-$m/LIST" -e "inject=$slow_calls:delay_exit=100000"
  stop_sampling
  expect_sorted "$ZV_LOCAL/listing-$m"
  expect_only "$ZV_LOCAL/listing-$m" LIST LIST.BAK
  expect_only "$s"
  end

  # Held open by another program, reading or writing (appending nothing),
  # on this mount and on the other one; the holder then closes it.
  local how holder mount
  for how in reader writer; do
    for mount in same other; do
      [ "$mount" = other ] && [ "$other" = "$base" ] && continue
      begin "$m/held-by-$how-$mount-mount"
      d=$base/held-$how-$mount s=$server/held-$how-$mount
      fresh "$d"
      o=$d
      [ "$mount" = other ] && o=$other/held-$how-$mount
      if [ "$how" = reader ]; then
        # shellcheck disable=SC2217 # sleep only holds the file open
        sleep 120 <"$o/LIST" &
      else
        sleep 120 >>"$o/LIST" &
      fi
      holder=$!
      pause 0.3
      start_sampling "$s" 644
      run "$d" LIST
      stop_sampling
      kill "$holder"
      wait "$holder" 2>/dev/null
      pause 0.3
      expect_sound "$s"
      expect_no_temp "$s"
      note "$case_id: status $status, $out; left: $(names_in "$s")"
      end
    done
  done

  # The names' modes at every step, the current directory being the
  # listing's or another one on the same mount.
  begin "$m/no-name-more-open-than-0600"
  d=$base/modes s=$server/modes
  fresh "$d"
  chmod 640 "$d/LIST" 2>/dev/null
  mkdir -p "$d/cwd"
  start_sampling "$s" 640 "$s/cwd" 600
  run "$d" LIST -e "inject=$slow_calls:delay_exit=150000"
  run "$d/cwd" ../LIST -e "inject=$slow_calls:delay_exit=150000"
  stop_sampling
  [ "$status" = 0 ] || fail "the second run: status $status: $out"
  expect_no_temp "$s" "$s/cwd"
  end

  # Two runs at once in one directory, the first paused at a step, the
  # second through the other mount: on one listing, and on two listings
  # with different bytes (each must get its own).
  for step in $two_run_steps; do
    begin "$m/two-runs-one-listing-at-$step"
    d=$base/one-$step s=$server/one-$step o=$other/one-$step
    fresh "$d"
    two_runs "$d" LIST "$o" LIST "$step"
    local now saved kept=no name
    guest_read_file now "$s/LIST"
    [ "$now" = "$SORTED" ] || [ "$now" = "$OLD" ] || fail "LIST holds ${#now} bytes of neither listing"
    [ "$first_status" = 0 ] || [ "$second_status" = 0 ] || fail "neither run succeeded ($first_status, $second_status)"
    [ "$first_status" = 0 ] || [ "$first_status" = 255 ] || fail "the paused run ended with $first_status"
    [ "$second_status" = 0 ] || [ "$second_status" = 255 ] || fail "the other run ended with $second_status"
    for name in "$s"/LIST "$s"/LIST.BAK "$s"/LIST.[0-9][0-9][0-9]; do
      guest_read_file saved "$name" && [ "$saved" = "$OLD" ] && kept=yes
    done
    [ "$kept" = yes ] || fail "the old bytes are under no name: $(names_in "$s")"
    status=$((first_status | second_status))
    expect_no_temp "$s"
    end

    begin "$m/two-runs-two-listings-at-$step"
    d=$base/two-$step s=$server/two-$step o=$other/two-$step
    fresh "$d" A.TXT
    printf '%s' "$OLD_B" >"$d/B.TXT"
    two_runs "$d" A.TXT "$o" B.TXT "$step"
    two_runs_check "$s" A.TXT "$OLD" "$SORTED" "$first_status" "$first_out"
    two_runs_check "$s" B.TXT "$OLD_B" "$SORTED_B" "$second_status" "$second_out"
    status=$((first_status | second_status))
    expect_no_temp "$s"
    end
  done

  # Killed at a chosen call (the first or second of its kind), then run
  # again: the old bytes are never lost, and the rerun sorts and clears
  # what the dead run left.
  for step in $kill_points; do
    when=${step#*:}
    step=${step%:*}
    begin "$m/killed-at-$step-$when"
    d=$base/kill-$step-$when s=$server/kill-$step-$when
    fresh "$d"
    run "$d" LIST -e "trace=$step" -e "inject=$step:signal=KILL:when=$when"
    local now saved kept=no name mode limit
    guest_read_file now "$s/LIST" || fail "LIST is gone after the kill: $(names_in "$s")"
    [ "$now" = "$OLD" ] || [ "$now" = "$SORTED" ] || fail "LIST holds ${#now} bytes of neither after the kill"
    for name in "$s"/LIST "$s"/LIST.BAK; do
      guest_read_file saved "$name" && [ "$saved" = "$OLD" ] && kept=yes
    done
    [ "$kept" = yes ] || fail "after the kill the old bytes are under no name: $(names_in "$s")"
    note "$case_id: status $status; left by the kill: $(names_in "$s")"
    # What a dead run leaves is private: its ZORVEK.$$$ 0600, the old
    # listing under a private name no more open than the listing.
    if [ "${has_modes:-1}" = 1 ]; then
      for name in "$s/$TEMP" "$s/$TEMP".*; do
        [ -e "$name" ] || continue
        mode=$(stat -c %a "$name")
        limit=644
        [ "$name" = "$s/$TEMP" ] && limit=600
        (((8#$mode & ~8#$limit & 8#777) == 0)) || fail "${name##*/} is left with mode $mode"
      done
    fi
    # Where locks are per mount, a dead run's ZORVEK.$$$ may as well be a
    # live run's through another mount: the rerun must leave it and the
    # listing alone and say so, and sorts once the user has removed what
    # the dead run left (as the README tells).
    if [ "${locks_per_mount:-0}" = 1 ] && [ -e "$s/$TEMP" ]; then
      local before=$now
      run "$d" LIST
      [ "$status" = 255 ] || fail "the rerun beside the dead run's $TEMP: status $status, not 255: $out"
      # (the a-umlaut is in the locale's character set: not matched)
      [[ "$out" == *"Fehler beim Erstellen der tempor"?*"ren Datei!"* ]] ||
        fail "the rerun beside the dead run's $TEMP says: $out"
      guest_read_file now "$s/LIST"
      [ "$now" = "$before" ] || fail "the refused rerun changed LIST"
      [ -e "$s/$TEMP" ] || fail "the refused rerun removed the dead run's $TEMP"
    fi
    if [ "${locks_per_mount:-0}" = 1 ]; then
      note "$case_id: removed by hand: $(cd "$d" && echo "$TEMP"*)"
      rm -f "$d/$TEMP" "$d/$TEMP".*
    fi
    run "$d" LIST
    [ "$status" = 0 ] || fail "the rerun: status $status: $out"
    guest_read_file now "$s/LIST"
    [ "$now" = "$SORTED" ] || fail "after the rerun LIST holds ${#now} bytes, not the sorted listing"
    kept=no
    for name in "$s"/LIST.BAK "$s"/LIST.[0-9][0-9][0-9]; do
      guest_read_file saved "$name" && [ "$saved" = "$OLD" ] && kept=yes
    done
    [ "$kept" = yes ] || fail "after the rerun the old bytes are under no name: $(names_in "$s")"
    expect_no_temp "$s"
    end
  done

  # The runner may not write the directory: a clean refusal. (As root only
  # a read-only view refuses; the caller runs this where it can.)
  if [ -n "${run_as:-}" ]; then
    begin "$m/directory-not-writable"
    d=$base/access s=$server/access
    fresh "$d"
    chmod 755 "$d"
    chmod 644 "$d/LIST"
    (cd "$d" && exec setpriv --reuid="$run_as" --regid="$run_as" --clear-groups "$ZV_BIN" LIST >"$scratch_out" 2>&1)
    status=$?
    guest_read_file out "$scratch_out"
    note "$case_id: status $status, $out"
    expect_unchanged "$s"
    expect_only "$s" LIST
    end
  fi

  # The file system full: nothing but the old listing under its name, or
  # the sorted one with its backup; nothing left behind.
  if [ -n "${fill_dir:-}" ]; then
    begin "$m/disk-full"
    d=$base/full s=$server/full
    fresh "$d"
    fill "$fill_dir"
    run "$d" LIST
    rm -f "$fill_dir"/filler.*
    sync
    expect_sound "$s"
    expect_no_temp "$s"
    note "$case_id: status $status, $out"
    end
  fi
}

# fill DIR: takes every free block of DIR's file system.
fill() {
  local n=0
  while dd if=/dev/zero of="$1/filler.$n" bs=64k status=none 2>/dev/null; do n=$((n + 1)); done
  # The last blocks, and the space a small file takes in its directory
  # entry or record, a byte at a time.
  while head -c 4096 /dev/zero >"$1/filler.x$n" 2>/dev/null; do n=$((n + 1)); done
  while printf x >"$1/filler.y$n" 2>/dev/null; do n=$((n + 1)); [ "$n" -lt 2000 ] || break; done
  sync
}

# two_runs DIR1 NAME1 DIR2 NAME2 STEP: the first run, in DIR1, paused for
# 1.5 s at its first STEP call; meanwhile the second, in DIR2, paused for
# 2.5 s at its own: where the second does not wait for the first, the
# first goes on while the second is half way.
first_status='' second_status='' first_out='' second_out=''
two_runs() {
  local d1=$1 n1=$2 d2=$3 n2=$4 step=$5
  (cd "$d1" && exec strace -f -o /dev/null -e "trace=$step" \
     -e "inject=$step:delay_enter=1500000:when=1" "$ZV_BIN" "$n1" >"$scratch_out.1" 2>&1) &
  local first=$!
  for _ in $(seq 50); do [ -e "$d1/$TEMP" ] && break; pause 0.05; done
  pause 0.3
  (cd "$d2" && exec strace -f -o /dev/null -e "trace=$step" \
     -e "inject=$step:delay_enter=2500000:when=1" "$ZV_BIN" "$n2" >"$scratch_out.2" 2>&1)
  second_status=$?
  wait "$first"
  first_status=$?
  guest_read_file first_out "$scratch_out.1"
  guest_read_file second_out "$scratch_out.2"
  first_out=${first_out//$'\n'/ }
  second_out=${second_out//$'\n'/ }
  note "$case_id: first $first_status ($first_out), second $second_status ($second_out)"
  rm -f "$scratch_out.1" "$scratch_out.2"
}

# two_runs_check DIR NAME OLD SORTED STATUS OUTPUT: the run's own listing
# holds its own bytes: sorted with the old ones in its backup after 0,
# the old ones after 255; never the other listing's.
two_runs_check() {
  local dir=$1 name=$2 old=$3 sorted=$4 now saved backup
  guest_read_file now "$dir/$name"
  case $5 in
    0)
      [ "$now" = "$sorted" ] || fail "$name holds ${#now} bytes, not its sorted listing, after status 0"
      backup=${6#*Sicherungskopie: }
      backup=${backup%% *}
      guest_read_file saved "$dir/${backup##*/}"
      [ "$saved" = "$old" ] || fail "$name's backup '$backup' does not hold its old bytes"
      ;;
    255) [ "$now" = "$old" ] || fail "$name holds ${#now} bytes, not its old bytes, after 255" ;;
    *) fail "the run on $name ended with $5: $6" ;;
  esac
}
