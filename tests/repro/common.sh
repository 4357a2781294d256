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
HARDLINKS_WAS=$(sysctl -n fs.protected_hardlinks)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  sysctl -q fs.protected_hardlinks="$HARDLINKS_WAS"
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAULT: $*"
  exit 1
}

pass() {
  echo "SOUND: $*"
  exit 0
}
