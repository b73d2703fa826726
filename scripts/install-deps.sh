#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, only those missing.
# `install-deps.sh deb` adds Debian's packaging tools for `make deb`.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang pkg-config
  libsqlite3-dev libssl-dev libgtest-dev libgmock-dev googletest
  iproute2 procps picocom
  python3-serial
  socat
  systemd  # systemd-analyze verify, for the package test's check of the service unit
  qt6-base-dev qt6-qpa-plugins fonts-dejavu-core
)
if [ "${1:-}" = deb ]; then
  packages+=(dpkg-dev debhelper lintian)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
