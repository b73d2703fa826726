#!/usr/bin/env bash
# Builds the Debian package with dpkg-buildpackage from a copy of the source tree in build-deb/src
# (build outputs of the tree are left out), then checks it with lintian. The .deb, the .changes
# and lintian.txt end up in build-deb/.
set -euo pipefail
cd "$(dirname "$0")/.."

out=build-deb
rm -rf "$out"
mkdir -p "$out/src"
tar --exclude=./.git --exclude='./build*' -cf - . | tar -xf - -C "$out/src"

(cd "$out/src" && dpkg-buildpackage -us -uc -b) >"$out/build.log" 2>&1 || {
  tail -40 "$out/build.log" >&2
  echo "make deb: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
  exit 1
}
changes=$(ls "$out"/vsprelay_*.changes | tail -1)
# Informational tags too, so the note can argue each one left.
lintian --display-info --pedantic "$changes" 2>&1 | grep -v '^running with root privileges' \
  >"$out/lintian.txt" || true
echo "make deb: $(ls "$out"/vsprelay_*.deb)"
if [ -s "$out/lintian.txt" ]; then
  echo "lintian:"
  cat "$out/lintian.txt"
else
  echo "lintian: no tags"
fi
# Errors fail the build; warnings and lesser tags are reported above.
! grep -q '^E: ' "$out/lintian.txt"
