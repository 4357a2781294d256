#!/bin/bash
# The kernel takes the set-user-ID bit and file capabilities
# (security.capability) off a file whenever its bytes change: they were
# granted to those bytes. A sort writes new bytes, yet the sorted file gets
# both back. A user who may hard-link a set-user-ID root program (with
# fs.protected_hardlinks=0) into a directory root sorts then holds a new
# set-user-ID root file of bytes nobody vetted; a capability granted to one
# file passes to its rewritten bytes. The sound outcome is a sorted file
# without either (or a refusal).
# shellcheck source=tests/repro/common.sh
. "$(dirname "$0")/common.sh"
{ command -v setcap && command -v getcap; } >/dev/null || skip "setcap/getcap missing"

faults=()

# File capabilities on a listing root sorts.
mkdir "$WORK/caps"
printf 'b\n1\na\n2\n' >"$WORK/caps/CAP.TXT"
setcap cap_net_raw+ep "$WORK/caps/CAP.TXT" || skip "this file system keeps no capabilities"
(cd "$WORK/caps" && "$ZORVEK" CAP.TXT) || fail "the run failed"
getcap "$WORK/caps/CAP.TXT" | grep -q cap_net_raw && faults+=("capability kept on the sorted bytes")

# A set-user-ID root program, linked by a user into a directory of theirs.
program=$(command -v su || command -v passwd)
directory "$WORK/user" zvrepro-b:zvrepro-b 755
sysctl -q fs.protected_hardlinks=0
if as zvrepro-b zvrepro-b ln "$program" "$WORK/user/PROGRAM.TXT" 2>/dev/null; then
  sysctl -q fs.protected_hardlinks="$HARDLINKS_WAS"
  (cd "$WORK/user" && find . -name '*.TXT' -execdir "$ZORVEK" {} \;)
  ls -l "$program" "$WORK/user"
  if [ -u "$WORK/user/PROGRAM.TXT" ] && ! cmp -s "$program" "$WORK/user/PROGRAM.TXT"; then
    faults+=("a new set-user-ID root file of other bytes in the user's directory")
  fi
else
  echo "(the set-user-ID case needs $program on this file system)"
fi
sysctl -q fs.protected_hardlinks="$HARDLINKS_WAS"

[ ${#faults[@]} -gt 0 ] && fail "${faults[*]}"
pass "no privilege reached the sorted bytes"
