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
source "$here/../disks/case-results.sh"

case_options "nine-p.sh ZORVEK [--known-failing] [--keep]" "$@"
UML_KEEP=$keep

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
uml_require_finished $?
case_results "$UML_SCRATCH/results"
case_summary "$UML_SCRATCH/log" "$started"
