# Sourced by the scripts that need root (installing packages, binding netfilter queues, network
# namespaces): started by another user, the calling script runs again through sudo.
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    exec sudo -- bash "$0" "$@"
  fi
  echo "$(basename "$0"): needs root, and sudo is not installed: run it as root" >&2
  exit 1
fi
