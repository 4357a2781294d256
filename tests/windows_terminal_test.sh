#!/usr/bin/env bash
# zorvek.exe writing to a console, seen as a user sees it: wine gives a
# program started in a terminal a console on that terminal, and shows its
# characters in the terminal's character set (UTF-8 here). The message with
# a-umlaut must arrive as that character, not as code page 850's byte 0x84;
# and the console unit test, which skips where no console can be made, must
# run and pass in a terminal.
#
#   windows_terminal_test.sh ZORVEK_EXE ZORVEK_TESTS_EXE EMULATOR [ARG...]
#
# EMULATOR [ARG...] runs a Windows program (the build's emulator command).
# Exit 0 passed, 1 failed, 77 skipped (no way to make a terminal here).
set -uo pipefail
tool=$1 tests=$2
shift 2
emulator=$(printf '%q ' "$@")

if ! command -v script >/dev/null 2>&1; then
  echo "skipped: no 'script' program (util-linux) to run zorvek.exe in a terminal"
  exit 77
fi
# script runs its command with $SHELL; the commands below are quoted for
# bash, and a CI runner's SHELL may be sh.
SHELL=$(command -v bash)
export SHELL
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0

# In a terminal: the temporary file's name is taken by a directory, so the
# run ends with the message that has the a-umlaut.
mkdir "$scratch/work" "$scratch/work/ZORVEK.\$\$\$"
printf 'b x\na y\n' >"$scratch/work/LIST"
(cd "$scratch/work" && LC_ALL=C.UTF-8 script -qec "$emulator$(printf '%q' "$tool") LIST" \
   "$scratch/terminal" </dev/null >/dev/null 2>&1)
status=$?
expected=$'Fehler beim Erstellen der tempor\xc3\xa4ren Datei!'
if [ "$status" -ne 255 ]; then
  echo "FAIL: zorvek.exe in a terminal exited with $status, not 255"
  failed=1
fi
if ! grep -aqF "$expected" "$scratch/terminal"; then
  echo "FAIL: the terminal does not show the message with the a-umlaut; it shows:"
  od -c "$scratch/terminal" | head -20
  failed=1
fi
if [ "$(cat "$scratch/work/LIST")" != $'b x\na y' ]; then
  echo "FAIL: the listing changed"
  failed=1
fi

# A control character the user typed (or a script passed) is shown as "?"
# on the console: an escape after the switch character.
(cd "$scratch/work" && LC_ALL=C.UTF-8 script -qec "$emulator$(printf '%q' "$tool") $(printf '%q' $'-\e')" \
   "$scratch/terminal2" </dev/null >/dev/null 2>&1)
status=$?
# (wine hides and shows the cursor around each console write, and may draw
# a blank cell by erasing the line's rest and stepping over it: those
# sequences of its own are dropped, or made the blank again, before the look.)
if [ "$status" -ne 255 ] ||
   ! sed -e 's/\x1b\[?25[hl]//g' -e 's/\x1b\[K//g' -e 's/\x1b\[1C/ /g' \
       "$scratch/terminal2" | grep -aqF 'Unbekannte Option /?'; then
  echo "FAIL: an escape in an option is not shown as '?' on the console (exit $status); it shows:"
  od -c "$scratch/terminal2" | head -20
  failed=1
fi

# The console unit test, in a terminal, where it must not skip.
(LC_ALL=C.UTF-8 ZORVEK_TEST_CONSOLE_REQUIRED=1 script -qec \
   "$emulator$(printf '%q' "$tests") --gtest_filter=Console.RealConsoleShowsTheCharacters >$(printf '%q' "$scratch/unit") 2>&1" \
   /dev/null </dev/null >/dev/null 2>&1)
status=$?
if [ "$status" -ne 0 ] || ! grep -aq '^\[  PASSED  \] 1 test' "$scratch/unit"; then
  echo "FAIL: the console unit test in a terminal (exit $status):"
  cat "$scratch/unit"
  failed=1
fi
[ "$failed" -eq 0 ] && echo "passed: a-umlaut shown in the terminal, an escape as '?'; the console unit test ran and passed"
exit "$failed"
