#!/usr/bin/env bash
# A long run of `quillmesh run` under a steady mix of traffic, in two network namespaces that this
# script creates and removes: the filter and the clients in one, a web server and a peer in the
# other. Every minute it records the service's resident memory and open descriptors, the rows of
# the URL log and the verdicts the clients saw, and prints a row of the table; every few minutes it
# imports a list and asks for a report through `quillmesh ctl`. At the end it compares each minute
# with the first (the short run of the same traffic).
#
# Not part of the test command: it runs for half an hour by default.
#   scripts/soak.sh [--minutes N] [--every N] [--pause S] [--quillmesh PATH] [--keep]
# --every: minutes between list imports and reports (5); --pause: seconds each of the four client
# workers waits between requests (0.2); --keep: leave the workspace in place.
# The command used for control operations can be replaced: QM_SOAK_CTL="quillmesh ctl".
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=30
every=5
quillmesh=build/release/tools/quillmesh
keep=0
pause=0.2
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --every) every="$2"; shift 2 ;;
    --quillmesh) quillmesh="$2"; shift 2 ;;
    --pause) pause="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--minutes N] [--every N] [--pause S] [--quillmesh PATH] [--keep]" >&2
       exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "soak: needs root (network namespaces)" >&2; exit 2; }
for tool in ip python3 sqlite3; do
  command -v "$tool" >/dev/null || { echo "soak: $tool is missing (scripts/deps.sh)" >&2; exit 2; }
done
if [ ! -x "$quillmesh" ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_SANITIZE=OFF -DQM_TSAN=OFF \
    -DQM_FUZZ=OFF -DQM_TESTS=OFF -DQM_BENCH=ON >/dev/null
  cmake --build build/release --parallel "$(nproc)" --target quillmesh_cli >/dev/null
fi
quillmesh="$(realpath "$quillmesh")"

tag=$$
client=qm-soak-c-$tag
server=qm-soak-s-$tag
client_ip=10.203.0.1
server_ip=10.203.0.2
work=$(mktemp -d /tmp/qm-soak-XXXXXX)
workspace=$work/state
results=$work/results      # one line per client request: epoch kind verdict
mkdir -p "$workspace"
pids=()
# The service's own control socket, and the first-start administrator password for ctl's login.
socket=$work/control.sock
echo brisk >"$work/password"
ctl="${QM_SOAK_CTL:-$quillmesh ctl --socket $socket --password-file $work/password}"

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$client" 2>/dev/null || true
  ip netns del "$server" 2>/dev/null || true
  if [ "$keep" = 1 ]; then echo "soak: workspace kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$client"
ip netns add "$server"
ip link add qmsc$tag netns "$client" type veth peer name qmss$tag netns "$server"
ip -n "$client" addr add $client_ip/24 dev qmsc$tag
ip -n "$server" addr add $server_ip/24 dev qmss$tag
for ns in "$client" "$server"; do
  ip -n "$ns" link set lo up
done
ip -n "$client" link set qmsc$tag up
ip -n "$server" link set qmss$tag up

# The server: pages of each kind on port 80 and a BitTorrent peer on port 6881 that answers a
# handshake with its own.
cat >"$work/server.py" <<'EOF'
import gzip, socket, sys, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CLEAN = ("<html><body><h1>Garden notes</h1>" +
         "<p>Tomatoes want sun, water in the morning and a stake by midsummer.</p>" * 300 +
         "</body></html>").encode()
ADULT = ("<html><body><h1>xxx porn sex</h1>" +
         "<p>free porn xxx sex videos, hot sexy porn stars, xxx sex cams</p>" * 300 +
         "</body></html>").encode()
BULK = bytes(range(256)) * (8 * 1024 * 1024 // 256)
PAGES = {
    "/clean": (CLEAN, None, False), "/adult": (ADULT, None, False),
    "/gzip": (gzip.compress(CLEAN), "gzip", False),
    "/gzip-adult": (gzip.compress(ADULT), "gzip", False),
    "/chunked": (CLEAN, None, True), "/chunked-adult": (ADULT, None, True),
    "/bulk": (BULK, None, False),
}

class Pages(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_GET(self):
        body, encoding, chunked = PAGES.get(self.path, (b"not here", None, False))
        self.send_response(200 if self.path in PAGES else 404)
        ctype = "application/octet-stream" if self.path == "/bulk" else "text/html"
        self.send_header("Content-Type", ctype)
        if encoding:
            self.send_header("Content-Encoding", encoding)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for at in range(0, len(body), 4000):
                piece = body[at:at + 4000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

def peer():
    listener = socket.create_server(("0.0.0.0", 6881), backlog=64)
    while True:
        conn, _ = listener.accept()
        def answer(c):
            with c:
                c.settimeout(10)
                try:
                    data = b""
                    while len(data) < 68:
                        more = c.recv(68 - len(data))
                        if not more:
                            return
                        data += more
                    c.sendall(data)
                except OSError:
                    pass
        threading.Thread(target=answer, args=(conn,), daemon=True).start()

threading.Thread(target=peer, daemon=True).start()
ThreadingHTTPServer(("0.0.0.0", 80), Pages).serve_forever()
EOF

# The clients: four workers going round the mix without pause. A verdict is "pass" (the whole
# expected answer), "page" (an answer, but another one: a block page) or "cut" (reset, timeout
# or a short answer).
cat >"$work/clients.py" <<'EOF'
import http.client, json, socket, sys, threading, time
server, results, pause = sys.argv[1], sys.argv[2], float(sys.argv[3])
PATHS = ["/clean", "/adult", "/gzip", "/gzip-adult", "/chunked", "/chunked-adult", "/bulk"]
MIX = ["clean", "adult", "gzip", "gzip-adult", "chunked", "chunked-adult", "blocked-host",
       "p2p", "clean", "bulk"]
lock = threading.Lock()
out = open(results, "a", buffering=1)

def web(kind):
    path = "/clean" if kind == "blocked-host" else "/" + kind
    host = "blocked.soak.test" if kind == "blocked-host" else "pages.soak.test"
    conn = http.client.HTTPConnection(server, 80, timeout=15)
    try:
        conn.request("GET", path, headers={"Host": host, "Accept-Encoding": "gzip"})
        answer = conn.getresponse()
        body = answer.read()
        if answer.status != 200:
            return "page"
        return "pass" if len(body) == sizes[path] else "page"
    except (OSError, http.client.HTTPException):
        return "cut"
    finally:
        conn.close()

def p2p():
    handshake = b"\x13BitTorrent protocol" + bytes(8) + b"S" * 20 + b"P" * 20
    try:
        with socket.create_connection((server, 6881), timeout=10) as s:
            s.sendall(handshake)
            got = b""
            while len(got) < 68:
                more = s.recv(68 - len(got))
                if not more:
                    break
                got += more
            return "pass" if got == handshake else "cut"
    except OSError:
        return "cut"

def worker(offset):
    i = offset
    while True:
        kind = MIX[i % len(MIX)]
        i += 1
        verdict = p2p() if kind == "p2p" else web(kind)
        with lock:
            out.write("%d %s %s\n" % (time.time(), kind, verdict))
        time.sleep(pause)

# "measure": the full size of each answer, fetched before the filter starts.
if len(sys.argv) > 4 and sys.argv[4] == "measure":
    sizes = {}
    for path in PATHS:
        c = http.client.HTTPConnection(server, 80, timeout=15)
        c.request("GET", path, headers={"Host": "pages.soak.test", "Accept-Encoding": "gzip"})
        sizes[path] = len(c.getresponse().read())
        c.close()
    json.dump(sizes, open(results + ".sizes", "w"))
    sys.exit(0)
sizes = json.load(open(results + ".sizes"))
threads = [threading.Thread(target=worker, args=(n * 3,), daemon=True) for n in range(4)]
for t in threads:
    t.start()
while True:
    time.sleep(3600)
EOF

ip netns exec "$server" python3 "$work/server.py" &
pids+=($!)
for _ in $(seq 50); do
  ip netns exec "$client" python3 "$work/clients.py" "$server_ip" "$results" 0 measure \
    2>/dev/null && break
  sleep 0.2
done
[ -e "$results.sizes" ] || { echo "soak: the server does not answer"; exit 1; }

ip netns exec "$client" "$quillmesh" run --workspace "$workspace" --socket "$socket" --quiet \
  >"$work/quillmesh.log" 2>&1 &
service=$!
pids+=($service)
for _ in $(seq 50); do
  [ -e "$workspace/temp/url_file" ] && [ -S "$socket" ] && break
  sleep 0.2
done
kill -0 "$service" 2>/dev/null || { cat "$work/quillmesh.log"; echo "soak: quillmesh run ended"; exit 1; }

# The block list: the block-listed host and a bulk of made-up names, imported again every few
# minutes (the names already listed are refused, so the list stays the same size).
blocklist=$work/blocklist.txt
{ echo "blocked.soak.test"; for i in $(seq 2000); do echo "listed$i.soak.test"; done; } >"$blocklist"
ops=$work/operations.log
operate() {  # the list import and a report, through the control socket
  local at=$1
  { echo "minute $at: import"; $ctl LoadDomainsFromFile2 "$blocklist" 1 2>&1 || echo "rc=$?"
    echo "minute $at: report"; $ctl GenLogCSV "$work/report-$at.csv" 01/01/2000 12/31/2999 \
      "$client_ip" 0 2>&1 || echo "rc=$?"; } >>"$ops"
}
operate 0

ip netns exec "$client" python3 "$work/clients.py" "$server_ip" "$results" "$pause" >"$work/clients.log" 2>&1 &
pids+=($!)

rss() { awk '/^VmRSS/ {print $2}' "/proc/$service/status" 2>/dev/null || echo 0; }
# Where the resident memory is, in KiB: the engine library's code, its data (.data, relro) and its
# zero-filled data (.bss, the anonymous mapping that follows the library), the heap, other
# anonymous mappings (threads' malloc arenas and stacks), SQLite's library and every other file.
memory_columns="minute rss anon lib_code lib_data lib_bss heap arenas sqlite files"
memory_row() {
  local anon
  anon=$(awk '/^Anonymous:/ {print $2}' "/proc/$service/smaps_rollup" 2>/dev/null || echo 0)
  awk -v minute="$1" -v rss="$(rss)" -v anon="$anon" '
    /^[0-9a-f]+-[0-9a-f]+ / {
      split($1, range, "-"); path = $6; perms = $2
      if (path == "" && range[1] == last_end && last_path ~ /libquillmesh/) kind = "lib_bss"
      else if (path ~ /libquillmesh/) kind = (perms ~ /x/ || perms == "r--p") ? "lib_code" : "lib_data"
      else if (path == "[heap]") kind = "heap"
      else if (path == "") kind = "arenas"
      else if (path ~ /libsqlite/) kind = "sqlite"
      else kind = "files"
      if (path != "" || kind != "lib_bss") last_path = path
      last_end = range[2]
      next
    }
    /^Rss:/ { kib[kind] += $2 }
    END { printf "%-6s %-8s %-8s %-8s %-8s %-8s %-8s %-8s %-8s %s\n", minute, rss, anon,
          kib["lib_code"] + 0, kib["lib_data"] + 0, kib["lib_bss"] + 0, kib["heap"] + 0,
          kib["arenas"] + 0, kib["sqlite"] + 0, kib["files"] + 0 }' "/proc/$service/smaps"
}
fds() { ls "/proc/$service/fd" 2>/dev/null | wc -l; }
rows() { sqlite3 "$workspace/temp/url_file" "select count(*) from urllog" 2>/dev/null || echo "?"; }
# Verdicts seen in [from, to): "kind=verdict:count ..." sorted.
verdicts() {
  awk -v from="$1" -v to="$2" '$1 >= from && $1 < to {n[$2 "=" $3]++}
    END {for (k in n) print k ":" n[k]}' "$results" | sort | tr '\n' ' '
}
# The set of verdicts each kind got in [from, to), without counts: "kind=verdict ...".
verdict_set() {
  awk -v from="$1" -v to="$2" '$1 >= from && $1 < to {print $2 "=" $3}' "$results" | sort -u |
    tr '\n' ' '
}
requests() { awk -v to="$1" '$1 < to && $2 != "p2p" && $3 != "cut"' "$results" | wc -l; }

printf '%-6s %-10s %-5s %-9s %-9s %s\n' minute rss_kib fds log_rows requests verdicts
memory=$work/memory.txt
# shellcheck disable=SC2086
printf '%-6s %-8s %-8s %-8s %-8s %-8s %-8s %-8s %-8s %s\n' $memory_columns >"$memory"
memory_row 0 >>"$memory"
start=$(date +%s)
first_set=""
mismatch=0
rss_list=()
fds_list=()
for minute in $(seq 1 "$minutes"); do
  wait_for=$((start + 60 * minute - $(date +%s)))
  [ "$wait_for" -le 0 ] || sleep "$wait_for"
  kill -0 "$service" 2>/dev/null || { echo "soak: quillmesh run ended in minute $minute"; exit 1; }
  now=$(date +%s)
  from=$((now - 60))
  r=$(rss); f=$(fds)
  rss_list+=("$r"); fds_list+=("$f")
  memory_row "$minute" >>"$memory"
  printf '%-6s %-10s %-5s %-9s %-9s %s\n' "$minute" "$r" "$f" "$(rows)" "$(requests "$now")" \
    "$(verdicts "$from" "$now")"
  set_now=$(verdict_set "$from" "$now")
  if [ "$minute" = 1 ]; then
    first_set=$set_now
  elif [ "$set_now" != "$first_set" ]; then
    mismatch=$((mismatch + 1))
    echo "       verdicts differ from minute 1: $set_now"
  fi
  if [ $((minute % every)) = 0 ]; then operate "$minute"; fi
done

# Let the last requests finish, then compare the log with what the clients sent.
kill "${pids[-1]}" 2>/dev/null || true
sleep 20
final_rows=$(rows)
sent=$(requests "$(date +%s)")
echo
echo "verdicts of minute 1: $first_set"
echo "minutes whose verdicts differ from minute 1: $mismatch"
warm=$(( minutes >= 3 ? 2 : 0 ))
echo "resident memory after warm-up: ${rss_list[$warm]} KiB, at the end: ${rss_list[-1]} KiB"
echo "open descriptors after warm-up: ${fds_list[$warm]}, at the end: ${fds_list[-1]}"
echo "URL log rows: $final_rows for $sent answered web requests"
echo "control operations: $ops"
echo
echo "resident memory by mapping (KiB):"
cat "$memory"
status=0
[ "$mismatch" = 0 ] || status=1
[ "${rss_list[-1]}" -le $(( ${rss_list[$warm]} * 11 / 10 + 1024 )) ] || { echo "memory grew"; status=1; }
[ "${fds_list[-1]}" -le $(( ${fds_list[$warm]} + 2 )) ] || { echo "descriptors grew"; status=1; }
if [ "$final_rows" != "?" ] && [ "$final_rows" -lt "$sent" ]; then
  echo "fewer log rows than requests"; status=1
fi
exit $status
