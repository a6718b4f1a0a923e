#!/usr/bin/env bash
# Installs the Debian packages a make target needs: ./tools/deps.sh host|mipsel|usb|run.
# As root it runs apt-get; otherwise it prints the command and fails (for
# "run", a missing socat alone only warns).
set -euo pipefail

arch=$(dpkg --print-architecture)
# Multi-arch libraries carry the native architecture, or a mipsel copy would count.
host_pkgs=(cmake make g++ clang libclang-rt-14-dev googletest libgtest-dev libgmock-dev
           "libbenchmark-dev:$arch" "libusb-1.0-0-dev:$arch" "pkgconf:$arch" procps sysvinit-utils
           imagemagick valgrind clang-format)
mipsel_pkgs=(g++-mipsel-linux-gnu qemu-user libc6:mipsel libstdc++6:mipsel
             libusb-1.0-0-dev:mipsel pkgconf:mipsel)
# make test-usb: the VM and its initramfs. Never libc6-dev or linux-libc-dev by
# name: the archive's may be newer than the installed libc6, and apt then
# refuses the whole install; g++ and libusb-1.0-0-dev bring them.
usb_pkgs=(qemu-system-x86 busybox-static cpio xz-utils)
# make run: the README's control-socket examples pipe into socat. The daemon
# needs none, so for a user who is not root it is only a warning.
run_pkgs=(socat)

opts=()
case "${1:-host}" in
  host) want=("${host_pkgs[@]}") ;;
  mipsel) want=("${host_pkgs[@]}" "${mipsel_pkgs[@]}") ;;
  run) want=("${host_pkgs[@]}" "${run_pkgs[@]}") ;;
  # qemu's recommends are a desktop's worth (GTK front end, firmware): left out.
  usb) "$0" host; want=("${usb_pkgs[@]}"); opts=(--no-install-recommends) ;;
  *) echo "usage: $0 host|mipsel|usb|run" >&2; exit 2 ;;
esac

installed() {
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true)" = installed ]
}

if [ "${1:-host}" = run ] && [ "$(id -u)" -ne 0 ]; then
  for p in "${run_pkgs[@]}"; do
    installed "$p" && continue
    echo "warning: $p is missing; the README's control-socket examples need it. As root:" >&2
    echo "  apt-get update && apt-get install -y $p" >&2
  done
  want=("${host_pkgs[@]}")
fi

missing=()
for p in "${want[@]}"; do
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

need_arch=""
if [ "${1:-host}" = mipsel ] && ! dpkg --print-foreign-architectures | grep -qx mipsel; then
  need_arch="dpkg --add-architecture mipsel && "
fi
cmd="${need_arch}apt-get update && apt-get install -y ${opts[*]} ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages; run as root:" >&2
  echo "  $cmd" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
[ -n "$need_arch" ] && dpkg --add-architecture mipsel
apt-get update -q
apt-get install -y -q "${opts[@]}" "${missing[@]}"
