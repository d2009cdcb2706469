#!/usr/bin/env bash
# Builds pwmdev.ko with kbuild against the newest installed Debian kernel
# headers, from a copy of the source so the tree stays clean.
#   kbuild_check.sh modinfo <pwmdev dir> <work dir>: warning-free build, module identity
#   kbuild_check.sh sparse  <pwmdev dir> <work dir>: the checker finds nothing in pwmdev.c
set -euo pipefail
mode=$1 src=$2 work=$3

headers=$(ls -d /usr/src/linux-headers-*-amd64 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$headers" ]; then
  if [ "${CI:-}" = true ]; then
    echo "no kernel headers under /usr/src: scripts/deps.sh installs linux-headers-amd64" >&2
    exit 1
  fi
  echo "skipped: no kernel headers under /usr/src (install linux-headers-amd64)"
  exit 77
fi

rm -rf "$work"
mkdir -p "$work"
cp "$src/pwmdev.c" "$src/pwm_ioctl.h" "$src/Kbuild" "$work/"

fail() { echo "FAIL: $*" >&2; exit 1; }

case $mode in
modinfo)
  make -s -C "$headers" M="$work" modules >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "kbuild failed"; }
  if grep -i 'warning' "$work/build.log"; then fail "kbuild warned"; fi
  modinfo=$(command -v modinfo || echo /sbin/modinfo)
  ko=$work/pwmdev.ko
  [ -f "$ko" ] || fail "no pwmdev.ko"
  [ "$("$modinfo" -F name "$ko")" = pwmdev ] || fail "name: $("$modinfo" -F name "$ko")"
  [ "$("$modinfo" -F license "$ko")" = GPL ] || fail "license: $("$modinfo" -F license "$ko")"
  [ "$("$modinfo" -F description "$ko")" = "PWM ioctl control driver" ] ||
    fail "description: $("$modinfo" -F description "$ko")"
  aliases=$("$modinfo" -F alias "$ko" | sort)
  expected=$(printf '%s\n' 'of:N*T*Cvendor,pwm-ioctl' 'of:N*T*Cvendor,pwm-ioctlC*' | sort)
  [ "$aliases" = "$expected" ] || fail "aliases: $aliases"
  echo "pwmdev.ko built against $headers; modinfo matches"
  ;;
sparse)
  command -v sparse >/dev/null || fail "sparse is not installed (scripts/deps.sh installs it)"
  make -s -C "$headers" M="$work" C=2 CHECK=sparse modules >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; fail "kbuild with sparse failed"; }
  if grep 'pwmdev\.c' "$work/build.log"; then fail "sparse reported on pwmdev.c"; fi
  echo "sparse is clean for pwmdev.c against $headers"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
