# shellcheck shell=bash
# Shared set-up for the reproduction scripts in this directory: sourced,
# never run. Each script exits 0 when the fault is not there (the sound
# outcome was seen), 1 when it is, and 77 when the machine cannot show it.

ZORVEK=${ZORVEK:-$(cd "$(dirname "$0")/../.." && pwd)/build/default/zorvek}

skip() {
  echo "SKIP: $*"
  exit 77
}

[ "$(id -u)" = 0 ] || skip "needs root (users of its own, sysctl, setcap)"
[ -x "$ZORVEK" ] || skip "no zorvek at $ZORVEK (set ZORVEK=)"
command -v setpriv >/dev/null || skip "setpriv is not installed"

# Two users and a team group they share.
for user in zvrepro-a zvrepro-b; do
  id "$user" >/dev/null 2>&1 || useradd -M -s /bin/sh "$user" || skip "useradd failed"
done
getent group zvrepro-team >/dev/null || groupadd zvrepro-team || skip "groupadd failed"
usermod -aG zvrepro-team zvrepro-a
usermod -aG zvrepro-team zvrepro-b

# as USER GROUP COMMAND...: COMMAND as USER with GROUP as its only group.
as() {
  local user=$1 group=$2
  shift 2
  setpriv --reuid="$user" --regid="$group" --clear-groups "$@"
}

WORK=$(mktemp -d /var/tmp/zvrepro.XXXXXX)
chmod 755 "$WORK"
# What the scripts keep for themselves, open to every user.
LOG=$WORK/log
mkdir "$LOG"
chmod 777 "$LOG"
HARDLINKS_WAS=$(sysctl -n fs.protected_hardlinks)
PIDS=()
MOUNTS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for mount in "${MOUNTS[@]}"; do umount "$mount"; done
  sysctl -q fs.protected_hardlinks="$HARDLINKS_WAS"
  rm -rf "$WORK"
}
trap cleanup EXIT

# directory DIR OWNER:GROUP MODE: a new directory with that owner and mode
# (a team directory: root:zvrepro-team 2775, the team may write it; 3775,
# sticky as well).
directory() {
  mkdir "$1"
  chown "$2" "$1"
  chmod "$3" "$1"
}

# put FILE OWNER:GROUP MODE TEXT: a new file of TEXT (backslash escapes
# expanded) with that owner and mode.
put() {
  printf '%b' "$4" >"$1"
  chown "$2" "$1"
  chmod "$3" "$1"
}

# scratch_disk DIR SIZE: a new file system of SIZE at DIR, unmounted at
# the end.
scratch_disk() {
  mkdir "$1"
  mount -t tmpfs -o "size=$2,mode=755" tmpfs "$1" || skip "cannot mount a tmpfs at $1"
  MOUNTS+=("$1")
}

# The run held by strace: start_traced DIR USER GROUP STRACE_OPTION...
# COMMAND... starts COMMAND in DIR as USER with GROUP under
# strace -f -o "$TRACE" with those options (the calls to trace, the delay
# that holds the run), in the background; the run is $RUN, what it printed
# goes to $RUN_OUT. wait_until then waits for the run to reach the held
# call (traced), the script acts, and end_traced waits for the run.
TRACE=$LOG/trace
RUN_OUT=$LOG/out
start_traced() {
  command -v strace >/dev/null || skip "strace is not installed"
  local dir=$1 user=$2 group=$3
  shift 3
  : >"$TRACE"
  chmod 666 "$TRACE"
  (cd "$dir" && as "$user" "$group" strace -f -o "$TRACE" "$@" >"$RUN_OUT" 2>&1) &
  RUN=$!
  PIDS+=("$RUN")
}

# traced N CALL: true once the trace shows N calls of CALL begun.
traced() {
  [ "$(grep -c "^[0-9]* *$2(" "$TRACE")" -ge "$1" ]
}

# wait_until COMMAND...: true once COMMAND succeeds, tried for about ten
# seconds.
wait_until() {
  for _ in $(seq 200); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

# end_traced: waits for the traced run to end and shows what it printed.
end_traced() {
  wait "$RUN"
  cat "$RUN_OUT"
}

fail() {
  echo "FAULT: $*"
  exit 1
}

pass() {
  echo "SOUND: $*"
  exit 0
}
