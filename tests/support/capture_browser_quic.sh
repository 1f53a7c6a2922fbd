#!/usr/bin/env bash
# Records a real browser's first QUIC flight as a test capture, as root:
#
#   tests/support/capture_browser_quic.sh [--no-server] [--packets N] chromium|firefox NAME 4|6 CASE_DIR
#
# A client and a server namespace are joined by a veth pair (10.210.0.2 / 10.210.0.1 and
# fd30::2 / fd30::1) with no route anywhere else. Unless --no-server is given, caddy answers
# HTTP/3 in the server namespace with its own internal certificate, so a handshake starts (the
# browser then refuses the certificate); without it the server namespace drops the browser's
# packets, which are then sent again. The client's first flight is the same either way. The
# browser opens https://NAME/ in the client namespace, NAME resolving to the server address of
# the chosen family, and is killed after a few seconds.
#
# UDP is logged on the client's OUTPUT and INPUT chains through NFLOG group 7: that is what a
# netfilter queue is handed, so a segmentation-offload send (several datagrams in one send) is
# seen whole, as one IP packet longer than the link MTU. The log is turned into
# CASE_DIR/input.pcap (Ethernet frames with made-up addresses) holding only UDP to and from port
# 443 of the first connection, cut at N packets (12 by default), and CASE_DIR/README.md
# describes it.
#
# Rerunning is safe: stale namespaces of an earlier run are removed first, and on exit the
# namespaces, everything running in them and the scratch folder are removed.
set -euo pipefail

packets=12
with_server=1
while [ $# -gt 0 ]; do
  case "$1" in
    --no-server) with_server=0; shift ;;
    --packets) packets="$2"; shift 2 ;;
    *) break ;;
  esac
done
if [ $# -ne 4 ] || [[ "$1" != chromium && "$1" != firefox ]] || [[ "$3" != 4 && "$3" != 6 ]]; then
  echo "usage: $0 [--no-server] [--packets N] chromium|firefox NAME 4|6 CASE_DIR" >&2
  exit 2
fi
browser="$1" name="$2" family="$3" case_dir="$4"
[ "$(id -u)" = 0 ] || { echo "$0: must run as root" >&2; exit 2; }

client=qmcapc
server=qmcaps
work=""
tcpdump_pid=""

cleanup() {
  [ -n "$tcpdump_pid" ] && kill "$tcpdump_pid" 2>/dev/null || true
  for ns in "$client" "$server"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    for _ in $(seq 50); do
      [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break
      sleep 0.1
    done
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
  [ -n "$work" ] && rm -rf "$work"
  return 0
}
cleanup
trap cleanup EXIT
work="$(mktemp -d)"
chmod 755 "$work"

if [ "$family" = 4 ]; then server_addr=10.210.0.1; else server_addr=fd30::1; fi

# --- namespaces -------------------------------------------------------------------------------
ip netns add "$client"
ip netns add "$server"
ip -n "$client" link set lo up
ip -n "$server" link set lo up
ip -n "$client" link add c0 type veth peer name s0 netns "$server"
ip -n "$client" addr add 10.210.0.2/24 dev c0
ip -n "$server" addr add 10.210.0.1/24 dev s0
ip -n "$client" addr add fd30::2/64 dev c0 nodad
ip -n "$server" addr add fd30::1/64 dev s0 nodad
ip -n "$client" link set c0 up
ip -n "$server" link set s0 up

# `ip netns exec` puts these over /etc/hosts and /etc/resolv.conf; the name server is the
# server namespace, where nothing answers on port 53.
mkdir -p "/etc/netns/$client"
printf '127.0.0.1 localhost\n::1 localhost\n%s %s\n' "$server_addr" "$name" >"/etc/netns/$client/hosts"
printf 'nameserver 10.210.0.1\n' >"/etc/netns/$client/resolv.conf"

# --- server -----------------------------------------------------------------------------------
if [ "$with_server" = 1 ]; then
  mkdir -p "$work/caddy"
  cat >"$work/caddy/Caddyfile" <<EOF
{
	admin off
	skip_install_trust
	servers {
		protocols h1 h2 h3
	}
}
https://$name {
	tls internal
	respond "ok"
}
EOF
  ip netns exec "$server" env HOME="$work/caddy" XDG_DATA_HOME="$work/caddy/data" \
    XDG_CONFIG_HOME="$work/caddy/config" \
    caddy run --config "$work/caddy/Caddyfile" --adapter caddyfile >"$work/caddy.log" 2>&1 &
  disown
  for _ in $(seq 100); do
    ip netns exec "$server" ss -Hlun 'sport = :443' | grep -q . && break
    sleep 0.1
  done
  ip netns exec "$server" ss -Hlun 'sport = :443' | grep -q . ||
    { echo "caddy did not start:" >&2; cat "$work/caddy.log" >&2; exit 1; }
fi

if [ "$with_server" = 0 ]; then
  # Drop quietly: a port-unreachable answer would make the browser give up at once.
  for tables in iptables ip6tables; do
    ip netns exec "$server" "$tables" -A INPUT -p udp --dport 443 -j DROP
  done
fi

# --- logging ----------------------------------------------------------------------------------
for tables in iptables ip6tables; do
  ip netns exec "$client" "$tables" -A OUTPUT -p udp -j NFLOG --nflog-group 7
  ip netns exec "$client" "$tables" -A INPUT -p udp -j NFLOG --nflog-group 7
done
ip netns exec "$client" tcpdump -i nflog:7 -U -w "$work/nflog.pcap" 2>"$work/tcpdump.log" &
tcpdump_pid=$!
for _ in $(seq 50); do
  grep -q listening "$work/tcpdump.log" && break
  sleep 0.1
done

# --- browser ----------------------------------------------------------------------------------
home="$work/home"
mkdir -p "$home"
if [ "$browser" = chromium ]; then
  version="$(chromium --version 2>/dev/null | head -n 1)"
  if [ "$family" = 4 ]; then mapped="$server_addr"; else mapped="[$server_addr]"; fi
  command=(chromium --headless=new --no-sandbox --disable-gpu --no-first-run
           --disable-background-networking --disable-component-update
           --enable-quic "--origin-to-force-quic-on=$name:443"
           "--host-resolver-rules=MAP $name $mapped" "--user-data-dir=$home/profile"
           "https://$name/")
  seconds=3
else
  version="$(firefox-esr --version 2>/dev/null | head -n 1)"
  mkdir -p "$home/profile"
  cat >"$home/profile/user.js" <<EOF
user_pref("network.http.http3.enable", true);
user_pref("network.http.http3.enabled", true);
user_pref("network.http.http3.alt-svc-mapping-for-testing", "$name;h3=:443");
user_pref("network.http.http3.disable_when_third_party_roots_found", false);
user_pref("security.enterprise_roots.enabled", false);
user_pref("network.trr.mode", 5);
user_pref("network.dns.disableIPv6", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("network.prefetch-next", false);
user_pref("network.dns.disablePrefetch", true);
user_pref("network.http.speculative-parallel-limit", 0);
user_pref("app.update.enabled", false);
user_pref("app.normandy.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("extensions.update.enabled", false);
user_pref("browser.shell.checkDefaultBrowser", false);
EOF
  command=(firefox-esr --headless --no-remote --profile "$home/profile" "https://$name/")
  seconds=4
fi
ip netns exec "$client" env HOME="$home" setsid "${command[@]}" >"$work/browser.log" 2>&1 &
browser_pid=$!
sleep "$seconds"
kill -9 -- "-$browser_pid" 2>/dev/null || true
wait "$browser_pid" 2>/dev/null || true
sleep 0.3
kill -INT "$tcpdump_pid"
wait "$tcpdump_pid" 2>/dev/null || true
tcpdump_pid=""

# --- conversion -------------------------------------------------------------------------------
mkdir -p "$case_dir"
/usr/bin/python3 - "$work/nflog.pcap" "$case_dir/input.pcap" "$packets" >"$work/summary.txt" <<'EOF'
# NFLOG pcap (link type 239) to Ethernet pcap (link type 1), keeping UDP to or from port 443.
# Prints one line per kept packet: direction, IP length, UDP payload length, QUIC packets.
import struct, sys

source, target, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(source, "rb").read()
magic = data[:4]
endian = "<" if magic == b"\xd4\xc3\xb2\xa1" else ">"
if struct.unpack(endian + "I", data[20:24])[0] != 239:
    sys.exit("not an NFLOG capture")

def quic_parts(payload):
    """What the payload holds, front to back: long-header QUIC packets (type, version, offset
    and size), runs of zero bytes (datagram padding) and a trailing short-header packet."""
    parts, at = [], 0
    while at < len(payload):
        first = payload[at]
        if first == 0:
            end = at
            while end < len(payload) and payload[end] == 0:
                end += 1
            parts.append(f"{end - at} zero bytes at {at}")
            at = end
            continue
        if not first & 0x80:
            parts.append(f"short header at {at} ({len(payload) - at} bytes)")
            break
        version = struct.unpack(">I", payload[at + 1:at + 5])[0]
        kind = ["Initial", "0-RTT", "Handshake", "Retry"][(first >> 4) & 3]
        p = at + 5
        p += 1 + payload[p]  # destination connection ID
        p += 1 + payload[p]  # source connection ID
        if kind == "Retry":
            parts.append(f"Retry v{version:#010x} at {at} ({len(payload) - at} bytes)")
            break
        if kind == "Initial":
            token, p = varint(payload, p)
            p += token
        length, p = varint(payload, p)
        parts.append(f"{kind} v{version:#010x} at {at} ({p + length - at} bytes)")
        at = p + length
    return parts

def varint(b, p):
    size = 1 << (b[p] >> 6)
    value = b[p] & 0x3F
    for i in range(1, size):
        value = (value << 8) | b[p + i]
    return value, p + size

out = [struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1)]
kept, at = 0, 24
connection_ids = set()
client_mac, server_mac = bytes.fromhex("020000000002"), bytes.fromhex("020000000001")
while at + 16 <= len(data) and kept < limit:
    sec, usec, incl, orig = struct.unpack(endian + "IIII", data[at:at + 16])
    record = data[at + 16:at + 16 + incl]
    at += 16 + incl
    family = record[0]
    packet, t = None, 4
    while t + 4 <= len(record):
        length, kind = struct.unpack("<HH", record[t:t + 4])  # host order
        if length < 4:
            break
        if kind == 9:
            packet = record[t + 4:t + length]
        t += (length + 3) & ~3
    if packet is None:
        continue
    if family == 2 and packet[0] >> 4 == 4 and packet[9] == 17:
        udp = (packet[0] & 15) * 4
        ether_type, ip_length = 0x0800, struct.unpack(">H", packet[2:4])[0]
    elif family == 10 and packet[0] >> 4 == 6 and packet[6] == 17:
        udp = 40
        ether_type, ip_length = 0x86DD, 40 + struct.unpack(">H", packet[4:6])[0]
    else:
        continue
    sport, dport = struct.unpack(">HH", packet[udp:udp + 4])
    if dport == 443:
        direction, head = "client", server_mac + client_mac
    elif sport == 443:
        direction, head = "server", client_mac + server_mac
    else:
        continue
    payload = packet[udp + 8:]
    if payload and payload[0] & 0x80 and len(payload) > 6:
        # A client Initial to a connection ID neither first used nor given by the server starts
        # another connection (a browser retries after refusing the certificate): stop there.
        dcid = payload[6:6 + payload[5]]
        at_scid = 6 + payload[5]
        scid = payload[at_scid + 1:at_scid + 1 + payload[at_scid]]
        if direction == "server":
            connection_ids.add(scid)
        elif (payload[0] >> 4) & 3 == 0:
            if not connection_ids:
                connection_ids.add(dcid)
            elif dcid not in connection_ids:
                break
    frame = head + struct.pack(">H", ether_type) + packet
    out.append(struct.pack("<IIII", sec, usec, len(frame), len(frame)) + frame)
    kept += 1
    text = " + ".join(quic_parts(payload))
    mtu_payload = 1500 - udp - 8
    gso = " GSO" if len(payload) > mtu_payload else ""
    print(f"{kept} {direction} ip={ip_length} udp_payload={len(payload)}{gso} {text}")
open(target, "wb").write(b"".join(out))
EOF

count=$(wc -l <"$work/summary.txt")
[ "$count" -gt 0 ] || { echo "no QUIC packets were captured" >&2; cat "$work/browser.log" >&2; exit 1; }
grep -q '^1 client .*Initial v0x00000001' "$work/summary.txt" ||
  { echo "the first packet is not a client's version 1 Initial:" >&2; cat "$work/summary.txt" >&2; exit 1; }
cat "$work/summary.txt"

if [ "$family" = 4 ]; then family_text="IPv4 (10.210.0.2 to 10.210.0.1)"; else family_text="IPv6 (fd30::2 to fd30::1)"; fi
if grep -q ' GSO ' "$work/summary.txt"; then
  gso_text="yes: $(grep ' GSO ' "$work/summary.txt" | sed -E 's/^([0-9]+) .* ip=([0-9]+) .*/packet \1, IP length \2/' | paste -sd ';' | sed 's/;/; /g')"
else
  gso_text="no"
fi
options=""
[ "$with_server" = 1 ] || options="--no-server "
[ "$packets" = 12 ] || options+="--packets $packets "
if [ "$with_server" = 1 ]; then server_text="caddy answering HTTP/3 with its internal certificate"; else server_text="none"; fi
{
  echo "# $browser QUIC first flight: $name"
  echo
  echo "Browser: $version (Debian package). Name: $name, over $family_text."
  echo "Server: $server_text."
  echo "Packets: $count (UDP to and from port 443 of the first connection only, as a netfilter queue on the client sees them)."
  echo "Segmentation-offload super-packet (several datagrams in one IP packet): $gso_text."
  echo "UDP checksums are as the queue sees them: left to the device (partial), so not valid."
  echo
  echo "Made by \`tests/support/capture_browser_quic.sh $options$browser $name $family <case dir>\`."
  echo
  echo '```'
  sed -E 's/ v0x00000001//g' "$work/summary.txt"
  echo '```'
} >"$case_dir/README.md"
