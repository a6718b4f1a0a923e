#!/usr/bin/env bash
# tools/deps.sh against stand-ins for id, dpkg, dpkg-query and apt-get: a
# package list where only the named packages are missing, a user who is root
# or not, and an apt-get that records what it was asked for.
set -uo pipefail
deps=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat > "$work/bin/id" <<'STUB'
#!/bin/sh
echo "$FAKE_UID"
STUB
cat > "$work/bin/dpkg" <<'STUB'
#!/bin/sh
case "$1" in --print-architecture) echo amd64 ;; --print-foreign-architectures) echo mipsel ;; esac
STUB
cat > "$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
for last; do :; done
for p in $FAKE_MISSING; do [ "$p" = "$last" ] && exit 1; done
printf installed
STUB
cat > "$work/bin/apt-get" <<'STUB'
#!/bin/sh
echo "$*" >> "$FAKE_APT"
STUB
chmod +x "$work/bin/"*

failures=0
# uid, missing packages, target, expected exit code, text expected on
# standard error ("" none), what apt-get is expected to install ("" nothing)
check() {
  local uid=$1 missing=$2 target=$3 rc=$4 err=$5 apt=$6
  : > "$work/apt"
  FAKE_UID=$uid FAKE_MISSING=$missing FAKE_APT=$work/apt PATH="$work/bin:$PATH" \
    bash "$deps" "$target" > "$work/out" 2> "$work/err"
  local got=$?
  local installed
  installed=$(grep '^install' "$work/apt" | sed 's/^install -y -q *//')
  if [ "$got" -ne "$rc" ] || { [ -n "$err" ] && ! grep -qF -- "$err" "$work/err"; } ||
     { [ -z "$err" ] && [ -s "$work/err" ]; } || [ "$installed" != "$apt" ]; then
    echo "FAILED: uid $uid, missing '$missing', $target: exit $got (want $rc), apt '$installed' (want '$apt')"
    sed 's/^/  stderr: /' "$work/err"
    failures=$((failures + 1))
  fi
}

check 1000 "socat" run 0 "apt-get install -y socat" ""
check 1000 "" run 0 "" ""
check 1000 "socat cmake" run 1 "apt-get install -y  cmake" ""
check 1000 "cmake" host 1 "run as root" ""
check 0 "socat" run 0 "" "socat"
check 0 "socat cmake" run 0 "" "cmake socat"
check 0 "socat" host 0 "" ""

[ "$failures" -eq 0 ] && echo "all deps.sh cases passed"
exit "$failures"
