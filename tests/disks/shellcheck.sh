#!/usr/bin/env bash
# Every shell script of the repository, by shellcheck: the files named
# *.sh and those whose first line starts them with sh, bash or dash,
# found anew at every run (build trees and .git left out), so that a new
# script is checked without being listed anywhere.
# Exit 0 clean, 1 findings, 77 skipped (no shellcheck here).
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
command -v shellcheck >/dev/null ||
  { echo "SKIPPED: shellcheck is missing (scripts/install-deps test)"; exit 77; }
scripts=()
while IFS= read -r -d '' file; do
  first=
  IFS= read -r first <"$file" 2>/dev/null
  if [[ $file == *.sh || $first =~ ^\#!.*[/\ ](ba|da)?sh([[:space:]]|$) ]]; then
    scripts+=("$file")
  fi
done < <(find . \( -name .git -o -path ./build -o -path './build-*' \) -prune -o -type f -print0 | sort -z)
[ ${#scripts[@]} -gt 0 ] || { echo "no shell scripts found"; exit 1; }
echo "checking ${#scripts[@]} scripts"
shellcheck -x "${scripts[@]}"
