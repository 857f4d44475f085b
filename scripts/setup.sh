#!/usr/bin/env bash
# Installs what Veltmoor needs on a Debian bookworm machine and puts RTKLIB's header
# (not shipped by Debian's -dev package) into the build tree. Quick when all is there.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELTMOOR_BUILD:-$here/build}"
third="$build/third_party/rtklib"

sudo_() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

pkgs=(build-essential cmake pkg-config dpkg-dev clang libclang-rt-14-dev
      qt6-base-dev qt6-webengine-dev libgl-dev
      librtklib-dev librtklib1 rtklib
      libcurl4-openssl-dev libgtest-dev libgmock-dev
      fonts-wqy-microhei qt6-translations-l10n xvfb xauth python3)
missing=()
for p in "${pkgs[@]}" libasio-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

need_src=0
[ -f "$third/rtklib.h" ] && [ -f "$third/src/convrnx.c" ] || need_src=1

if [ "${#missing[@]}" -gt 0 ] || [ "$need_src" = 1 ]; then
  # Two set-ups at once on one machine (two checkouts testing) take turns: apt allows one
  # at a time and fails the other at once. Other programs' apt runs are waited for too.
  exec 9>"${TMPDIR:-/tmp}/veltmoor-setup.lock"
  flock 9
  apt_wait=(-o DPkg::Lock::Timeout=600)
  # Source entries for the configured Debian mirrors, so that `apt-get source` can fetch
  # RTKLIB's own source package. Same hosts as the binary entries, nothing named here.
  if [ "$need_src" = 1 ] && ! grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
        | sudo_ tee /etc/apt/sources.list.d/veltmoor-src.sources >/dev/null
    elif [ -f /etc/apt/sources.list ]; then
      grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
        | sudo_ tee /etc/apt/sources.list.d/veltmoor-src.list >/dev/null
    fi
  fi
  export DEBIAN_FRONTEND=noninteractive
  sudo_ apt-get "${apt_wait[@]}" update -q
  if [ "${#missing[@]}" -gt 0 ]; then
    sudo_ apt-get "${apt_wait[@]}" install -y -q "${pkgs[@]}"
    # Without --no-install-recommends apt drags Boost in with Asio.
    sudo_ apt-get "${apt_wait[@]}" install -y -q --no-install-recommends libasio-dev
  fi
fi

if [ "$need_src" = 1 ]; then
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && apt-get source -q rtklib >/dev/null)
  srcdir="$(find "$tmp" -maxdepth 1 -mindepth 1 -type d -name 'rtklib*' | head -n 1)"
  mkdir -p "$third/data" "$third/src/rcv"
  cp "$srcdir/src/rtklib.h" "$third/rtklib.h"
  # RTKLIB's own sources: the fuzz build compiles them with the sanitizers, so that a
  # fault inside RTKLIB is seen too. The normal build links Debian's library.
  cp "$srcdir"/src/*.c "$third/src/"
  cp "$srcdir"/src/rcv/*.c "$third/src/rcv/"
  # RTKLIB's own RTCM 2 recording, for the conversion of an RTCM 2 station.
  if [ -f "$srcdir/test/data/rcvraw/testglo.rtcm2" ]; then
    cp "$srcdir/test/data/rcvraw/testglo.rtcm2" "$third/data/"
  fi
fi
echo "setup: ready (RTKLIB header at $third/rtklib.h)"
