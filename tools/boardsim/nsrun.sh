#!/usr/bin/env bash
# Namespace mode: runs a command with the board's literal paths in a private
# mount namespace (started by the runner under `unshare -m`), so nothing
# reaches the host's /mnt, /sys or drop_caches:
#   nsrun.sh RUNDIR -- COMMAND...
# tmpfs over /mnt, /sys/class and /sys/kernel, filled from RUNDIR/root; an
# overlay on /usr/bin adding the fake tools and the upgrade tool; a file of
# RUNDIR/state bound over /proc/sys/vm/drop_caches. /proc/asound cannot be
# faked here: card lookups must be off. Exit 77 when a mount is refused.
set -euo pipefail
rundir=$1
shift
[ "${1:-}" = -- ] && shift
root=$rundir/root
refuse() { echo "namespace mode refused: $*" >&2; exit 77; }

scratch=$rundir/ns
mkdir -p "$scratch"
mount -t tmpfs boardsim-ns "$scratch" || refuse "tmpfs"
for d in /mnt /sys/class /sys/kernel; do
  mount -t tmpfs boardsim "$d" || refuse "tmpfs on $d"
  [ -d "$root$d" ] && cp -a "$root$d/." "$d/"
done
mkdir -p "$scratch"/usr-bin "$scratch"/work
cp -a "$root/usr/bin/." "$scratch/usr-bin/"
cp -a "$rundir/bin/." "$scratch/usr-bin/"
mount -t overlay boardsim-usr-bin \
  -o "lowerdir=/usr/bin,upperdir=$scratch/usr-bin,workdir=$scratch/work" /usr/bin ||
  refuse "overlay on /usr/bin"
: > "$rundir/state/drop_caches"
mount --bind "$rundir/state/drop_caches" /proc/sys/vm/drop_caches || refuse "bind over drop_caches"
exec "$@"
