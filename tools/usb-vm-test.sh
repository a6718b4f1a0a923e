#!/usr/bin/env bash
# The USB light drivers against a real Linux USB stack: builds the daemon
# and the programs of tests/usbvm, packs them with busybox and Debian's USB
# modules into an initramfs, boots Debian's kernel in qemu (dummy_hcd gives
# the guest USB device and host controllers at once) and reports the guest's
# checks. Exits 0 only when all passed; the last line is "N passed, M failed".
#   tools/usb-vm-test.sh [BUILDDIR]     (default build-usb; needs root for apt)
# Environment: ACCEL (tcg; kvm only where it boots), SMP (2), MEM (512M),
# TIMEOUT (300 s), APPEND (more kernel arguments, e.g. "verbose").
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
B=$(mkdir -p "${1:-build-usb}" && cd "${1:-build-usb}" && pwd)
V=$B/usbvm
mkdir -p "$V"
START=$EPOCHREALTIME
say() { awk -v t0="$START" -v t1="$EPOCHREALTIME" -v m="$*" 'BEGIN {printf "usb-vm: %s (%.1f s)\n", m, t1 - t0}'; }

# 1. the daemon (host build) and the guest programs, warnings as errors
cmake -S . -B "$B" -DCORVANE_WERROR=ON -DCORVANE_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$V/cmake.log"
cmake --build "$B" -j"${JOBS:-6}" --target corvane > "$V/build.log" || { cat "$V/build.log"; exit 1; }
CXXFLAGS=(-std=c++17 -O2 -Wall -Wextra -Werror -I. -Itests)
g++ "${CXXFLAGS[@]}" -o "$V/usbvm-gadget" tests/usbvm/UsbGadget.cpp Util/TimeUtils.cpp -pthread
g++ "${CXXFLAGS[@]}" -o "$V/usbvm-check" tests/usbvm/UsbVmCheck.cpp tests/usbvm/GuestRig.cpp tests/support/TempDir.cpp \
  tests/support/Loopback.cpp Util/TimeUtils.cpp
say "built"

# 2. Debian's kernel, unpacked, not installed; kept in the build dir
K=$V/kernel
mkdir -p "$K"
kpkg() { apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ && !k {k = $2} END {print k}'; }
KPKG=$(kpkg)
if [ -z "$KPKG" ]; then apt-get update -qq; KPKG=$(kpkg); fi
[ -n "$KPKG" ] || { echo "usb-vm: no kernel package behind linux-image-amd64"; exit 1; }
KVER=${KPKG#linux-image-}
if [ ! -s "$K/$KVER/vmlinux" ]; then
  rm -rf "$K"/*
  # A stale package list names a file the archive no longer has: refresh once.
  (cd "$K" && { apt-get download -qq "$KPKG" 2>/dev/null || { apt-get update -qq && apt-get download -qq "$KPKG"; }; })
  dpkg-deb -x "$K"/"${KPKG}"_*.deb "$K/tree"
  mkdir -p "$K/$KVER/modules"
  MD=$K/tree/lib/modules/$KVER/kernel
  for m in drivers/usb/common/usb-common drivers/usb/core/usbcore drivers/usb/gadget/udc/udc-core \
           fs/configfs/configfs drivers/usb/gadget/libcomposite drivers/usb/gadget/udc/dummy_hcd \
           drivers/usb/gadget/function/usb_f_fs drivers/hid/hid drivers/hid/usbhid/usbhid drivers/hid/hid-generic; do
    cp "$MD/$m.ko" "$K/$KVER/modules/"
  done
  # The bzImage holds an xz-compressed ELF with a PVH entry: booting that
  # directly skips seconds of decompression under TCG.
  VMLINUZ=$K/tree/boot/vmlinuz-$KVER
  OFF=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$VMLINUZ" | awk -F: 'NR == 1 {print $1}')
  tail -c +$((OFF + 1)) "$VMLINUZ" > "$K/vmlinux.xz"
  xz -dc --single-stream "$K/vmlinux.xz" > "$K/$KVER/vmlinux.tmp"
  mv "$K/$KVER/vmlinux.tmp" "$K/$KVER/vmlinux"
  rm -rf "$K/tree" "$K/vmlinux.xz"
fi
say "kernel $KVER"

# 3. initramfs: busybox, modules, the programs and their shared libraries
R=$V/root
rm -rf "$R"
mkdir -p "$R"/{bin,dev,proc,sys,run,tmp,root,lib/modules}
cp /usr/bin/busybox "$R/bin/"
for a in $(busybox --list); do [ "$a" = busybox ] || ln -s busybox "$R/bin/$a"; done
cp "$K/$KVER/modules/"*.ko "$R/lib/modules/"
cp "$B/corvane" "$V/usbvm-gadget" "$V/usbvm-check" "$R/bin/"
# One program per ldd call: with several, ldd prints file-name headers.
for p in "$R/bin/corvane" "$R/bin/usbvm-gadget" "$R/bin/usbvm-check"; do ldd "$p"; done |
  grep -o '/[^ ]*' | sort -u | while read -r lib; do
    mkdir -p "$R$(dirname "$lib")"
    cp -L "$lib" "$R$lib"
  done
install -m 755 tests/usbvm/init "$R/init"
(cd "$R" && find . | cpio -o -H newc --quiet | gzip -1) > "$V/initramfs.cpio.gz"
say "initramfs $(stat -c %s "$V/initramfs.cpio.gz") bytes"

# 4. boot; the guest's console is the serial port on standard output
ACCEL=${ACCEL:-tcg}
set +e
timeout "${TIMEOUT:-300}" qemu-system-x86_64 -accel "$ACCEL" -m "${MEM:-512M}" -smp "${SMP:-2}" \
  -kernel "$K/$KVER/vmlinux" -initrd "$V/initramfs.cpio.gz" \
  -append "console=ttyS0 panic=-1 quiet ${APPEND:-}" \
  -nographic -no-reboot -nodefaults -serial stdio < /dev/null | tr -d '\r' | tee "$V/console.log"
qemu=${PIPESTATUS[0]}
set -e
say "qemu ($ACCEL) exited with $qemu"
result=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$V/console.log" | tail -n 1 || true)
if [ -z "$result" ]; then
  echo "0 passed, 1 failed"
  exit 1
fi
echo "$result"
[[ $result =~ ^[1-9][0-9]*\ passed,\ 0\ failed$ ]]
