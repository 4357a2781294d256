# shellcheck shell=bash
# Guest side of the user-mode Linux tests, sourced by a guest's init script.
# The root file system is the host's own /, read-only; everything the guest
# writes goes to tmpfs, to its disks (image files) or to the scratch area,
# the host directory named by ZV_SCRATCH (a kernel argument, so part of
# init's environment), mounted at /tmp/scratch.

export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export LC_ALL=C
SCRATCH=/tmp/scratch

guest_setup() {
  mountpoint -q /proc || mount -t proc proc /proc
  mountpoint -q /sys || mount -t sysfs sysfs /sys
  mountpoint -q /dev || mount -t devtmpfs devtmpfs /dev
  mount -t tmpfs -o mode=1777 tmp /tmp
  mount -t tmpfs -o mode=755 run /run
  mkdir -p /dev/pts "$SCRATCH"
  mountpoint -q /dev/pts || mount -t devpts devpts /dev/pts
  # The shell's process substitution reads through /dev/fd.
  [ -e /dev/fd ] || ln -s /proc/self/fd /dev/fd
  mount -t hostfs -o "$ZV_SCRATCH" scratch "$SCRATCH"
  # The code under test may lie below the host's /tmp, which the guest's own
  # /tmp now covers: the host staged a copy of it in the scratch area.
  # shellcheck disable=SC2034 # for the init script that sources this
  ZV_TESTS=$SCRATCH/code ZV_BIN=$SCRATCH/code/zorvek
  # The kernel's modules live under /usr/lib/uml; modprobe finds them below
  # a root of its own, also when the kernel asks for one (the helper).
  local version
  version=$(uname -r)
  mkdir -p /tmp/modules/lib/modules
  ln -s "/usr/lib/uml/modules/$version" "/tmp/modules/lib/modules/$version"
  printf '#!/bin/sh\nexec /sbin/modprobe -d /tmp/modules "$@"\n' >/tmp/modprobe
  chmod 755 /tmp/modprobe
  echo /tmp/modprobe >/proc/sys/kernel/modprobe
  ip link set lo up 2>/dev/null
  hostname zorvek-uml
  touch "$SCRATCH/started"
}

# guest_add_users NAME:ID...: users (each with a group of the same id) in a
# copy of the host's passwd and group files, bound over them in the guest.
guest_add_users() {
  local user
  cp /etc/passwd /etc/group /tmp/
  for user in "$@"; do
    echo "${user%%:*}:x:${user#*:}:${user#*:}::/tmp:/bin/sh" >>/tmp/passwd
    echo "${user%%:*}:x:${user#*:}:" >>/tmp/group
  done
  mount --bind /tmp/passwd /etc/passwd
  mount --bind /tmp/group /etc/group
}

# guest_read VAR FILE: the file's bytes in VAR; fails when the file is
# missing or holds a NUL byte (which a shell variable cannot hold).
guest_read() {
  printf -v "$1" ''
  [ -f "$2" ] || return 1
  ! IFS= read -r -d '' "$1" <"$2"
}

# guest_names DIR [SEPARATOR]: the names in DIR, hidden ones too, sorted,
# each followed by SEPARATOR (a space): for messages.
guest_names() {
  find "$1" -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null | sort | tr '\n' "${2:- }"
}

# guest_entries DIR: as guest_names, each name with its type and mode,
# owner and size ("LIST:-rw-------:1001:212").
guest_entries() {
  find "$1" -mindepth 1 -maxdepth 1 -printf '%f:%M:%U:%s\n' 2>/dev/null | sort | tr '\n' ' '
}

# guest_modules NAME...: loads kernel modules (built-in ones need nothing).
guest_modules() {
  local module
  for module in "$@"; do
    /tmp/modprobe "$module" || echo "cannot load module $module"
  done
}

# Makes what is in the scratch file durable on the host (hostfs keeps
# written pages in the guest until synced; the power-off drops them).
guest_flush() {
  sync "$@"
}

# Powers the machine off at once, without writing back anything: what the
# disks have not received is lost, as in a power failure.
guest_crash() {
  echo o >/proc/sysrq-trigger
  sleep 60
}

# A clean end: every disk synced, then off.
guest_poweroff() {
  sync
  echo o >/proc/sysrq-trigger
  sleep 60
}
