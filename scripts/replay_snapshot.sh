#!/usr/bin/env bash
# Replays every shared capture with `quillmesh replay --categories none --verdicts` and writes,
# per capture, the verdict lines, the summary line and the URL log and blocks rows into one
# folder (every column but the time of writing), so two builds can be compared byte for byte:
#   bash scripts/replay_snapshot.sh QUILLMESH OUTDIR
#   diff -r OUTDIR-before OUTDIR-after
set -euo pipefail
cd "$(dirname "$0")/.."
quillmesh=$(realpath "$1")
out=$(realpath -m "$2")
mkdir -p "$out"
workspace=$(mktemp -d)
trap 'rm -rf "$workspace"' EXIT
find ../shared/testdata/pcap -type f \( -name '*.pcap' -o -name '*.pcapng' \) | sort |
  while read -r capture; do
    name=$(echo "${capture#../shared/testdata/pcap/}" | tr / _)
    rm -rf "$workspace/ws"
    "$quillmesh" replay --categories none --verdicts --workspace "$workspace/ws" "$capture" \
      >"$out/$name.out" 2>"$out/$name.err" || echo "exit $?" >>"$out/$name.out"
    db="$workspace/ws/temp/url_file"
    if [ -f "$db" ]; then
      # Every column but the time of writing.
      sqlite3 "$db" "select type, ipaddress, url from urllog order by rowid" >"$out/$name.urllog"
      sqlite3 "$db" "select client, name, reason from blocks order by rowid" >"$out/$name.blocks"
    fi
  done
echo "$(find "$out" -name '*.out' | wc -l) captures replayed into $out"
