# shellcheck shell=bash
# The command line and the results of the scripts that run the cases on
# real file systems and count them: disks.sh here, file-servers.sh and
# nine-p.sh in ../uml. Sourced by them; needs bash.
#
# Each results file holds one line per case, "PASS ID" or "FAIL ID WHAT",
# ID being FILE-SYSTEM/CASE. A script may list cases that fail for a reason
# outside the tool in KNOWN_FAILING, an associative array from a pattern of
# IDs to that reason: such a failure is shown but not counted unless
# --known-failing is given.
declare -A KNOWN_FAILING=()

# case_options USAGE ARG...: reads the script's command line, ZORVEK and the
# options --known-failing, --keep and, where USAGE offers it, --only NAME
# (any number of times). Sets zorvek (the binary's absolute path), known
# and keep (0 or 1) and only (the names given). A wrong command line ends
# the script with status 2.
# shellcheck disable=SC2034 # the variables are for the script that sources this
case_options() {
  local usage=$1
  shift
  zorvek='' known=0 keep=0 only=()
  while [ $# -gt 0 ]; do
    case $1 in
      --known-failing) known=1 ;;
      --keep) keep=1 ;;
      --only)
        if [[ $usage != *--only* ]]; then
          echo "unknown option $1" >&2
          exit 2
        fi
        if [ $# -lt 2 ]; then
          echo "usage: $usage" >&2
          exit 2
        fi
        shift
        only+=("$1")
        ;;
      -*)
        echo "unknown option $1" >&2
        exit 2
        ;;
      *) zorvek=$(realpath "$1") ;;
    esac
    shift
  done
  if [ ! -x "$zorvek" ]; then
    echo "usage: $usage" >&2
    exit 2
  fi
}

# known_failing ID: the reason of the first KNOWN_FAILING pattern that ID
# matches, or nothing. A file system that could not be mounted (ID
# NAME/mount) is never a known failure.
known_failing() {
  local key
  [[ $1 != */mount ]] || return 0
  for key in "${!KNOWN_FAILING[@]}"; do
    # shellcheck disable=SC2053 # the key is a pattern
    if [[ $1 == $key ]]; then
      echo "${KNOWN_FAILING[$key]}"
      return 0
    fi
  done
}

# case_results RESULTS: shows every failure in the file RESULTS, a known
# failure's reason once per file system, and the known failing cases that
# passed. Sets passed and counted (the failures that count).
case_results() {
  local verdict id detail reason shown=
  passed=0
  counted=0
  while read -r verdict id detail; do
    reason=$(known_failing "$id")
    case $verdict in
      PASS)
        passed=$((passed + 1))
        [ -z "$reason" ] || echo "note: known failing case $id passed"
        ;;
      FAIL)
        if [ -n "$reason" ] && [ "$known" = 0 ]; then
          echo "known failure (not counted): $id: $detail"
          [[ " $shown " == *" ${id%%/*}:$reason "* ]] || echo "  ($reason)"
          shown+=" ${id%%/*}:$reason"
        else
          echo "FAIL: $id: $detail"
          counted=$((counted + 1))
        fi
        ;;
    esac
  done <"$1"
}

# case_summary LOG STARTED: after case_results, LOG when a failure counted,
# then the counts and the seconds since STARTED (date +%s). Status 0 when
# no failure counted.
case_summary() {
  if [ "$counted" -gt 0 ]; then
    echo "--- log:"
    cat "$1"
  fi
  echo "$passed passed, $counted failed ($(($(date +%s) - $2)) s)"
  [ "$counted" -eq 0 ]
}
