#!/usr/bin/env python3
"""Does a rename over an existing name leave a moment without the name?

    rename-probe.py LABEL DIRECTORY [LOOK-DIRECTORY [SECONDS]]

One process renames a new file over NAME again and again; another looks
the name up meanwhile (in LOOK-DIRECTORY, the same directory through
another mount, when given) and counts the looks that found nothing. On a
file system whose rename is atomic that count is 0. Prints one line.
"""
import os
import sys
import time

label, directory = sys.argv[1], sys.argv[2]
look = os.path.join(sys.argv[3] if len(sys.argv) > 3 else directory, "NAME")
seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 2.0
name = os.path.join(directory, "NAME")
with open(name, "w") as f:
    f.write("0")
child = os.fork()
if child == 0:
    end = time.monotonic() + seconds
    turn = 0
    while time.monotonic() < end:
        new = os.path.join(directory, "NEW%d" % (turn % 2))
        with open(new, "w") as f:
            f.write(str(turn))
        os.rename(new, name)
        turn += 1
    os._exit(0)
looks = missing = 0
while os.waitpid(child, os.WNOHANG)[0] == 0:
    looks += 1
    try:
        with open(look, "rb"):
            pass
    except FileNotFoundError:
        missing += 1
os.unlink(name)
print("%s: a rename over an existing name: %d of %d opens found no name%s"
      % (label, missing, looks, "" if look == name else " (through the other mount)"))
