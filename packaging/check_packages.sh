#!/usr/bin/env bash
# Checks the Debian packages of a build: cpack makes them, lintian judges both, and the service
# package is installed alone into a fresh minimal Debian root (debootstrap), where dpkg is asked
# whether any Qt library came with it and how many packages it brought; the panel package is
# then installed beside it for comparison. Needs root (debootstrap, chroot).
#   packaging/check_packages.sh BUILD [ROOT]     ROOT: a debootstrapped bookworm root to reuse
set -euo pipefail

build=$(cd "${1:?usage: packaging/check_packages.sh BUILD [ROOT]}" && pwd)
root=${2:-}
out=$(mktemp -d)
made_root=
cleanup() {
  if [ -n "$root" ] && mountpoint -q "$root/proc"; then umount "$root/proc"; fi
  if [ -n "$made_root" ]; then rm -rf "$made_root"; fi
  rm -rf "$out"
}
trap cleanup EXIT

echo "== cpack"
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
service=$(ls "$out"/quillmesh_*.deb)
panel=$(ls "$out"/quillmesh-panel_*.deb)
echo "$(basename "$service") $(basename "$panel")"

echo "== lintian"
# Errors fail the check; warnings and notes are shown.
lintian --tag-display-limit 0 "$service" "$panel" 2>&1 | grep -v "running with root" || true
if lintian "$service" "$panel" 2>/dev/null | grep -q "^E:"; then
  echo "lintian found errors" >&2
  exit 1
fi

if [ -z "$root" ]; then
  made_root=$(mktemp -d)
  root=$made_root
  echo "== debootstrap (minbase bookworm) into $root"
  debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian >/dev/null
fi
mount -t proc proc "$root/proc"
cp "$service" "$panel" "$root/tmp/"
in_root() { chroot "$root" env DEBIAN_FRONTEND=noninteractive LC_ALL=C "$@"; }
in_root apt-get update -qq
in_root dpkg-query -W -f='${Package}\n' | sort >"$out/before"

echo "== the service package alone"
in_root apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$service")" >/dev/null
in_root dpkg-query -W -f='${Package}\n' | sort >"$out/service"
added=$(comm -13 "$out/before" "$out/service")
echo "packages installed with it: $(echo "$added" | wc -l) (quillmesh and its dependencies)"
echo "$added" | tr '\n' ' '
echo
qt=$(in_root dpkg-query -W -f='${Package}\n' | grep -i 'qt' || true)
if [ -n "$qt" ]; then
  echo "Qt came with the service package: $qt" >&2
  exit 1
fi
echo "dpkg -l '*qt*' after the service package: none installed"
in_root getent passwd quillmesh
in_root systemd-analyze --version >/dev/null 2>&1 || true

echo "== the panel package beside it"
in_root apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$panel")" >/dev/null
in_root dpkg-query -W -f='${Package}\n' | sort >"$out/panel"
echo "further packages for the panel: $(comm -13 "$out/service" "$out/panel" | wc -l)," \
  "of which Qt: $(comm -13 "$out/service" "$out/panel" | grep -ci qt)"
