# shellcheck shell=bash
# Host side of the user-mode Linux tests: finding the kernel, making a
# scratch area, booting a guest whose root is the host's own / (read-only,
# through hostfs) and whose disks are image files. Sourced by the test
# scripts; needs bash.
#
# A guest is a script run as init; it talks back through files in the
# scratch area (mounted in the guest through a second hostfs) and ends by
# powering the machine off. Every boot has a time limit.

UML_MEMORY=${ZORVEK_UML_MEMORY:-320M}
UML_BOOT_TIMEOUT=${ZORVEK_UML_BOOT_TIMEOUT:-300}

# Ends the test as skipped (status 77), with the reason.
uml_skip() {
  echo "SKIPPED: $*"
  exit 77
}

# Sets UML_KERNEL, UML_VERSION and UML_MODULES, or skips with the reason.
uml_find_kernel() {
  UML_KERNEL=
  local candidate
  for candidate in "${ZORVEK_UML_KERNEL:-}" /usr/bin/linux.uml /usr/bin/linux; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
      UML_KERNEL=$candidate
      break
    fi
  done
  [ -n "$UML_KERNEL" ] ||
    uml_skip "no user-mode Linux kernel (package user-mode-linux: scripts/install-deps uml)"
  UML_VERSION=$(find /usr/lib/uml/modules -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null | sort -V | tail -1)
  if [ -z "$UML_VERSION" ] || [ ! -f "/usr/lib/uml/modules/$UML_VERSION/modules.dep" ]; then
    uml_skip "the user-mode Linux kernel's modules are missing under /usr/lib/uml/modules"
  fi
  # shellcheck disable=SC2034 # for the test scripts that source this
  UML_MODULES=/usr/lib/uml/modules/$UML_VERSION
  [ "$(uname -m)" = x86_64 ] || uml_skip "Debian's user-mode Linux kernel runs on x86-64 hosts only"
  if [ ! -d /dev/shm ] || [ ! -w /dev/shm ]; then
    uml_skip "user-mode Linux needs a writable /dev/shm (or TMPDIR on tmpfs) for its memory"
  fi
}

# Skips unless every named program exists.
uml_require_programs() {
  local program missing=()
  for program in "$@"; do
    command -v "$program" >/dev/null 2>&1 || missing+=("$program")
  done
  [ ${#missing[@]} -eq 0 ] ||
    uml_skip "missing programs: ${missing[*]} (scripts/install-deps uml)"
}

# Makes UML_SCRATCH (on tmpfs, removed at exit with any guest still running).
uml_make_scratch() {
  UML_SCRATCH=$(mktemp -d /dev/shm/zorvek-uml.XXXXXX) || uml_skip "cannot make a scratch directory in /dev/shm"
  chmod 755 "$UML_SCRATCH"
  UML_GUEST_PGID=
  trap uml_cleanup EXIT
  trap 'exit 130' INT TERM
}

# uml_stage_code ZORVEK: copies the guest's scripts and fixtures and the
# binary ZORVEK into UML_SCRATCH/code, where the guest finds them wherever
# the checkout lies (the guest's own /tmp covers the host's).
uml_stage_code() {
  mkdir -p "$UML_SCRATCH/code"
  cp -r "$(dirname "${BASH_SOURCE[0]}")"/. "$UML_SCRATCH/code/"
  cp "$1" "$UML_SCRATCH/code/zorvek"
}

uml_cleanup() {
  if [ -n "${UML_GUEST_PGID:-}" ]; then
    kill -KILL -- "-$UML_GUEST_PGID" 2>/dev/null
  fi
  [ -z "${UML_TIMER:-}" ] || kill "$UML_TIMER" 2>/dev/null
  if [ "${UML_KEEP:-0}" = 1 ]; then
    echo "scratch kept: $UML_SCRATCH"
  else
    rm -rf "$UML_SCRATCH"
  fi
}

# uml_boot LOG INIT [KERNEL-ARG...]: boots a guest that runs INIT (a path on
# the host, seen at the same path in the guest) and waits for it to power
# off, at most UML_BOOT_TIMEOUT seconds. The guest's console goes to LOG.
# Status: the kernel's own (0 after a power-off), 124 after the time limit.
uml_boot() {
  local log=$1 init=$2
  shift 2
  # Without address-space randomisation the kernel maps its physical memory
  # right after itself and boots in a fraction of the time. Its own process
  # group lets the whole machine (one host process per guest process) be
  # killed at once. The kernel would spend seconds making 256 legacy
  # terminals and in three start-up calls that nothing here uses.
  setsid setarch "$(uname -m)" -R "$UML_KERNEL" "mem=$UML_MEMORY" rootfstype=hostfs ro \
    "init=$init" con=null con0=null,fd:1 quiet panic=1 pty.legacy_count=0 \
    initcall_blacklist=strp_dev_init,init_zswap,init_jfs_fs "$@" \
    </dev/null >"$log" 2>&1 &
  UML_GUEST_PGID=$!
  local guest=$UML_GUEST_PGID status finished
  sleep "$UML_BOOT_TIMEOUT" &
  UML_TIMER=$!
  wait -n -p finished "$guest" "$UML_TIMER"
  status=$?
  if [ "$finished" != "$guest" ]; then
    echo "guest stopped after ${UML_BOOT_TIMEOUT}s" >>"$log"
    kill -KILL -- "-$guest" 2>/dev/null
    wait "$guest" 2>/dev/null
    status=124
  fi
  kill "$UML_TIMER" 2>/dev/null
  wait "$UML_TIMER" 2>/dev/null
  UML_TIMER=
  # Helper processes of the machine that outlived it.
  kill -KILL -- "-$UML_GUEST_PGID" 2>/dev/null
  UML_GUEST_PGID=
  return "$status"
}

# uml_require_finished STATUS: after the boot of a guest that runs cases
# (status STATUS), skips as uml_skip_unless_started does, and fails the
# test with the guest's console, log and results when it did not get to
# the end of its cases (no UML_SCRATCH/done).
uml_require_finished() {
  uml_skip_unless_started "$UML_SCRATCH/console" "$UML_SCRATCH/started"
  [ -e "$UML_SCRATCH/done" ] && return 0
  echo "FAIL: the guest did not finish (status $1); its console and log:"
  tail -30 "$UML_SCRATCH/console"
  cat "$UML_SCRATCH/log" 2>/dev/null
  cat "$UML_SCRATCH/results" 2>/dev/null
  exit 1
}

# Skips when the first guest never started: the host cannot run user-mode
# Linux (no ptrace, no executable memory), with the kernel's own words.
uml_skip_unless_started() {
  local log=$1 marker=$2
  [ -e "$marker" ] && return 0
  echo "--- console of the guest:"
  if grep -q "^guest stopped after" "$log"; then
    tail -20 "$log"
    echo "FAIL: the first guest did not start within its time limit"
    exit 1
  fi
  tail -20 "$log"
  uml_skip "the user-mode Linux kernel did not start a guest on this host (see its console above)"
}
