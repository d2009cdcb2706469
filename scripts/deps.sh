#!/usr/bin/env bash
# Installs the Debian packages the build needs; does nothing when all are there.
# `deps.sh armhf` adds the ARMv7 cross toolchain, qemu and the armhf libraries;
# `deps.sh fuzz` adds clang and its libFuzzer runtime.
set -euo pipefail

pkgs=(build-essential cmake ninja-build pkg-config
      libgtest-dev libgmock-dev libbenchmark-dev
      libasound2-dev liblapack-dev libblas-dev libspeexdsp-dev libresample1-dev libkissfft-dev
      python3-numpy python3-scipy sox espeak-ng clang-format
      linux-headers-amd64 sparse kmod)

# Libraries the armhf build links, through multiarch. libresample1-dev is not
# multiarch (it owns /usr/lib/libresample.so), so its armhf archive is
# unpacked by hand below.
armhf_libs=(libc6 libstdc++6 pkgconf libgtest-dev libgmock-dev libbenchmark-dev
            libasound2-dev liblapack-dev libblas-dev libspeexdsp-dev libkissfft-dev)
armhf_libdir=/usr/lib/arm-linux-gnueabihf

want_armhf=0
[ "${1:-}" = armhf ] && want_armhf=1

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
updated=0
apt_update() {
  if ((!updated)); then "${sudo_cmd[@]}" apt-get update -qq; updated=1; fi
}

if [ "${1:-}" = fuzz ]; then
  pkgs+=(clang libclang-rt-14-dev)
fi

if ((want_armhf)); then
  pkgs+=(g++-arm-linux-gnueabihf qemu-user)
  for p in "${armhf_libs[@]}"; do pkgs+=("$p:armhf"); done
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    "${sudo_cmd[@]}" dpkg --add-architecture armhf
    apt_update
  fi
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  apt_update
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Only the static archive, beside the other armhf libraries where the cross
# linker looks first; the header is the host package's.
if ((want_armhf)) && [ ! -f "$armhf_libdir/libresample.a" ]; then
  echo "installing: libresample.a for armhf"
  apt_update
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && apt-get download -qq -o APT::Sandbox::User=root libresample1-dev:armhf)
  dpkg-deb -x "$tmp"/libresample1-dev_*_armhf.deb "$tmp/root"
  "${sudo_cmd[@]}" install -D -m 644 "$tmp/root/usr/lib/libresample.a" "$armhf_libdir/libresample.a"
fi
