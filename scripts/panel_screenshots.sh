#!/usr/bin/env bash
# Saves a picture of every panel window into OUTDIR: the panel runs under a virtual X server
# against a temporary workspace filled with a few hundred URL log rows and both domain lists.
#   scripts/panel_screenshots.sh OUTDIR        (QM_BUILD: the build folder, default build/dbg)
# As root the workspace is served by `quillmesh run` (in a network namespace of its own, so it
# filters nothing of this machine's) and the panel reaches it through the control socket, as an
# installed panel does; otherwise the panel is asked to start its own `quillmesh run` on the
# workspace (--local), which needs the same rights.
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
# The table of blocks of the last 30 days and the statistics the engine's writer would have
# folded from them (its own tables, in its layout).
db.execute("create table blocks (`time` INTEGER, `client` TEXT, `name` TEXT, `reason` TEXT)")
db.execute("create table stats_requests (hour INTEGER, kind TEXT, count INTEGER, "
           "primary key (hour, kind)) without rowid")
db.execute("create table stats_blocks (hour INTEGER, reason TEXT, count INTEGER, "
           "primary key (hour, reason)) without rowid")
db.execute("create table stats_names (day TEXT, name TEXT, count INTEGER, "
           "primary key (day, name)) without rowid")
db.execute("create table stats_clients (day TEXT, client TEXT, count INTEGER, "
           "primary key (day, client)) without rowid")
blocked_sites = [("casino.example.com", "block list"), ("adult.example.net", "category adult"),
                 ("ads.tracker.example", "category ads"), ("bets.example.org", "block list"),
                 ("free-games.example.io", "name score"), ("unknown.example.biz", "default action")]
clients = ["192.168.1.10", "192.168.1.23", "192.168.1.41", "10.0.0.5"]
from collections import Counter
hours, names, peers, requests, blocks = Counter(), Counter(), Counter(), Counter(), []
epoch = int(now.timestamp())
for i in range(2400):
    t = epoch - random.randint(0, 30 * 86400 - 1)
    name, reason = random.choices(blocked_sites, weights=[30, 20, 40, 8, 6, 4])[0]
    client = random.choices(clients, weights=[50, 25, 15, 10])[0]
    blocks.append((t, client, name, reason))
    day = datetime.datetime.fromtimestamp(t).strftime("%Y-%m-%d")
    hours[(t - t % 3600, reason)] += 1
    names[(day, name)] += 1
    peers[(day, client)] += 1
for h in range(30 * 24):
    hour = epoch - epoch % 3600 - h * 3600
    for kind, n in (("http", 40), ("https", 260), ("quic", 70), ("dns", 500)):
        requests[(hour, kind)] = random.randint(n // 2, n)
blocks.sort()
db.executemany("insert into blocks values (?,?,?,?)", blocks)
db.executemany("insert into stats_requests values (?,?,?)", [k + (n,) for k, n in requests.items()])
db.executemany("insert into stats_blocks values (?,?,?)", [k + (n,) for k, n in hours.items()])
db.executemany("insert into stats_names values (?,?,?)", [k + (n,) for k, n in names.items()])
db.executemany("insert into stats_clients values (?,?,?)", [k + (n,) for k, n in peers.items()])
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
    echo "quillmesh run did not start; the panel tries its own (--local)" >&2
  fi
fi

XDG_RUNTIME_DIR=$work/run xvfb-run -a -s "-screen 0 1280x800x24" \
  "$panel" "${engine[@]}" --screenshots "$out" 2>&1 | grep -E "^(saved|FAILED)" || true
ls "$out"/*.png
