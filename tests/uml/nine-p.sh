#!/usr/bin/env bash
# zorvek on 9p (9P2000.L over TCP, served by diod), the protocol of WSL's
# Windows drives and of virtual machines' shared folders, with the 9p
# client of a user-mode Linux kernel (this machine's kernel has none):
# the disk cases of tests/disks/cases.sh on a directory the guest serves
# to itself on 127.0.0.1 and mounts twice.
#
#   nine-p.sh ZORVEK [--known-failing] [--keep]
#
# Cases that fail for a reason listed in KNOWN_FAILING are shown but not
# counted unless --known-failing is given.
# Exit 0 passed, 1 failed, 77 skipped (no user-mode Linux or diod here).
# shellcheck source-path=SCRIPTDIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/uml-host.sh"

# Cases that fail on 9p's own terms (keys are patterns).
declare -A KNOWN_FAILING=()
known_failing() {  # ID: the reason of the first key (a pattern) it matches
  local key
  for key in "${!KNOWN_FAILING[@]}"; do
    # shellcheck disable=SC2053 # the key is a pattern
    if [[ "$1" == $key ]]; then
      echo "${KNOWN_FAILING[$key]}"
      return
    fi
  done
}

zorvek=
known=0
while [ $# -gt 0 ]; do
  case $1 in
    --known-failing) known=1 ;;
    --keep) UML_KEEP=1 ;;
    -*)
      echo "unknown option $1" >&2
      exit 2
      ;;
    *) zorvek=$(realpath "$1") ;;
  esac
  shift
done
[ -x "$zorvek" ] || {
  echo "usage: nine-p.sh ZORVEK [--known-failing] [--keep]" >&2
  exit 2
}

uml_find_kernel
uml_require_programs strace setpriv diod find
[ -f "$UML_MODULES/kernel/fs/9p/9p.ko" ] || [ -f "$UML_MODULES/kernel/fs/9p/9p.ko.xz" ] ||
  uml_skip "the user-mode Linux kernel has no 9p module"
uml_make_scratch
uml_stage_code "$zorvek"
cp "$here/../disks/cases.sh" "$UML_SCRATCH/code/"

UML_BOOT_TIMEOUT=${ZORVEK_UML_BOOT_TIMEOUT:-600}
started=$(date +%s)
uml_boot "$UML_SCRATCH/console" "$here/nine-p-guest.sh" \
  "ZV_SCRATCH=$UML_SCRATCH"
status=$?
uml_skip_unless_started "$UML_SCRATCH/console" "$UML_SCRATCH/started"
if [ ! -e "$UML_SCRATCH/done" ]; then
  echo "FAIL: the guest did not finish (status $status); its console and log:"
  tail -30 "$UML_SCRATCH/console"
  cat "$UML_SCRATCH/log" 2>/dev/null
  cat "$UML_SCRATCH/results" 2>/dev/null
  exit 1
fi

counted=0
passed=0
while read -r verdict id detail; do
  reason=$(known_failing "$id")
  case $verdict in
    PASS)
      passed=$((passed + 1))
      [ -n "$reason" ] && echo "note: known failing case $id passed"
      ;;
    FAIL)
      if [ -n "$reason" ] && [ "$known" -eq 0 ]; then
        echo "known failure (not counted): $id: $detail"
      else
        echo "FAIL: $id: $detail"
        counted=$((counted + 1))
      fi
      ;;
  esac
done <"$UML_SCRATCH/results"
if [ "$counted" -gt 0 ]; then
  echo "--- guest log:"
  cat "$UML_SCRATCH/log"
fi
echo "$passed passed, $counted failed ($(($(date +%s) - started)) s)"
[ "$counted" -eq 0 ]
