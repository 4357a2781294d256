#!/bin/bash
# Root sorting a user's listing (find ... -execdir zorvek {} \;) waits
# without limit when the user has hard-linked a root-owned 0600 file that a
# root process keeps locked (here a small holder standing in for a daemon's lock
# file) as ZORVEK.$$$ in the directory: the file passes as one only root
# could have opened. The sound outcome is the bounded wait (about three
# seconds) and "Fehler beim Erstellen der temporären Datei!".
# shellcheck source=tests/repro/common.sh
. "$(dirname "$0")/common.sh"
command -v python3 >/dev/null || skip "python3 is not installed"

directory "$WORK/daemon" root:root 755
directory "$WORK/user" zvrepro-b:zvrepro-b 755
put "$WORK/user/LIST.TXT" zvrepro-b:zvrepro-b 644 'b\n1\na\n2\n'
put "$WORK/daemon/daemon.lock" root:root 600 'state\n'
python3 -c 'import fcntl, sys, time
f = open(sys.argv[1])
fcntl.flock(f, fcntl.LOCK_EX)
time.sleep(120)' "$WORK/daemon/daemon.lock" &
PIDS+=($!)
sleep 0.5

sysctl -q fs.protected_hardlinks=0
as zvrepro-b zvrepro-b ln "$WORK/daemon/daemon.lock" "$WORK/user/ZORVEK.\$\$\$" ||
  skip "the user could not link the root file"
sysctl -q fs.protected_hardlinks="$HARDLINKS_WAS"

start=$(date +%s)
(cd "$WORK/user" && timeout 20 "$ZORVEK" ./LIST.TXT)
status=$?
waited=$(($(date +%s) - start))
[ "$status" = 124 ] && fail "root's run still waited after ${waited} s (killed by timeout)"
pass "root's run ended after ${waited} s with status $status"
