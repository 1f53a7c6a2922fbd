#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the engine need, when any is missing.
# Idempotent and quiet when there is nothing to do.
set -euo pipefail

packages=(cmake ninja-build ccache g++ clang clang-format libclang-rt-14-dev pkg-config libsqlite3-dev zlib1g-dev libssl-dev
          libnetfilter-queue-dev libmnl-dev libpcap-dev libsystemd-dev libgtest-dev libgmock-dev
          libbenchmark-dev libcli11-dev libpsl-dev libidn2-dev libcurl4-openssl-dev openssl iptables iproute2 curl python3 sqlite3 dpkg-dev
          qt6-base-dev qt6-svg-dev qt6-charts-dev libqt6opengl6-dev fonts-dejavu-core xvfb xauth
          dnsmasq-base bind9-dnsutils openssh-server openssh-client python3-scapy lintian debootstrap
          "$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if [ "${QM_DEPS_PROGRESS:-0}" = 1 ]; then
    # Asked for progress (scripts/run.sh): apt's own lines and dpkg's progress bar.
    apt-get update
    apt-get install -y --no-install-recommends -o Dpkg::Progress-Fancy=1 "${missing[@]}"
  else
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
elif [ "${QM_DEPS_PROGRESS:-0}" = 1 ]; then
  echo "All needed packages are installed."
fi
