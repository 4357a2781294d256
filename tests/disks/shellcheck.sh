#!/usr/bin/env bash
# The shell scripts of the disk and user-mode Linux tests, by shellcheck.
# Exit 0 clean, 1 findings, 77 skipped (no shellcheck here).
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
command -v shellcheck >/dev/null ||
  { echo "SKIPPED: shellcheck is missing (scripts/install-deps test)"; exit 77; }
shellcheck -x tests/disks/*.sh tests/uml/nine-p.sh tests/uml/nine-p-guest.sh tests/repro/*.sh
