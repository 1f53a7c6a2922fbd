#!/usr/bin/env bash
# Saves a picture of every panel window into OUTDIR: the panel runs under a virtual X server
# against a temporary workspace filled with a few hundred URL log rows and both domain lists.
#   scripts/panel_screenshots.sh OUTDIR        (QM_BUILD: the build folder, default build/dbg)
# As root the workspace is served by `quillmesh run` (in a network namespace of its own, so it
# filters nothing of this machine's) and the panel reaches it through the control socket, as an
# installed panel does; otherwise the panel runs its own engine on the workspace (--local).
set -euo pipefail

out=${1:?usage: scripts/panel_screenshots.sh OUTDIR}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_BUILD:-$root/build/dbg}
panel=$build/panel/quillmesh-panel
cmake --build "$build" --target quillmesh-panel quillmesh_cli >/dev/null
mkdir -p "$out"
out=$(cd "$out" && pwd)

work=$(mktemp -d)
netns=qm-shots-$$
service=
cleanup() {
  if [ -n "$service" ]; then kill "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true; fi
  ip netns del "$netns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -m 0700 -p "$work/run" "$work/ws/temp"

# The workspace: the URL log (rows of the last week from three addresses, some blocked) and
# both domain lists in the engine's list file layout (512-byte header, 64-byte name records).
python3 - "$work/ws/temp" <<'PY'
import random, sqlite3, struct, sys, datetime
temp = sys.argv[1]
db = sqlite3.connect(temp + "/url_file")
db.execute("create table urllog (`type` INTEGER, `time` DATETIME, `ipaddress` TEXT, `url` TEXT)")
random.seed(7)
sites = ["news.example.org", "mail.example.net", "video.example.com", "shop.example.co.uk",
         "school.example.edu", "games.example.io", "maps.example.org", "wiki.example.org"]
now = datetime.datetime.now()
rows = []
for i in range(340):
    when = now - datetime.timedelta(minutes=31 * i)
    host = random.choice(sites)
    blocked = 1 if i % 23 == 0 else 0
    path = "/%s/page%d.html?id=%d" % (random.choice(["a", "articles", "watch", "cart"]), i, i * 7)
    rows.append((blocked, when.strftime("%Y-%m-%d %H:%M:%S"),
                 random.choice(["192.168.1.10", "192.168.1.23", "10.0.0.5"]),
                 "http://" + host + path))
db.executemany("insert into urllog (`type`,`time`,`ipaddress`,`url`) values (?,?,?,?)", rows)
db.commit()
lists = {0: ["wiki.example.org", "school.example.edu", "maps.example.org", "library.example.net"],
         1: ["casino.example.com", "adult.example.net", "bets.example.org"] +
            ["blocked%03d.example.com" % i for i in range(150)]}
for action, names in lists.items():
    with open("%s/domain_data.%d" % (temp, action), "wb") as f:
        f.write(struct.pack("<I", len(names)) + bytes(508))
        for name in names:
            f.write(name.encode().ljust(64, b"\0"))
PY
chmod 0600 "$work/ws/temp"/*

engine=(--local "$work/ws")
if [ "$(id -u)" = 0 ] && ip netns add "$netns" 2>/dev/null; then
  ip netns exec "$netns" "$build/tools/quillmesh" run --workspace "$work/ws" \
    --socket "$work/control.sock" --quiet >"$work/service.log" 2>&1 &
  service=$!
  for _ in $(seq 100); do [ -S "$work/control.sock" ] && break; sleep 0.1; done
  if [ -S "$work/control.sock" ]; then
    engine=(--socket "$work/control.sock")
    echo "the panel reaches quillmesh run through $work/control.sock"
  else
    cat "$work/service.log" >&2
    echo "quillmesh run did not start; the panel runs its own engine" >&2
  fi
fi

XDG_RUNTIME_DIR=$work/run xvfb-run -a -s "-screen 0 1280x800x24" \
  "$panel" "${engine[@]}" --screenshots "$out" 2>&1 | grep -E "^(saved|FAILED)" || true
ls "$out"/*.png
