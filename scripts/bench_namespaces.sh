# Sourced by the network benchmarks: `bench_namespaces PREFIX SUBNET` makes a client and a server
# namespace ($client, $server) joined by a veth pair, c0 10.SUBNET.0.2 and s0 10.SUBNET.0.1, and a
# scratch folder $work. On exit the filter ($filter_pid, when set) is stopped and the namespaces,
# everything running in them and the folder are removed.
bench_cleanup() {
  [ -n "$filter_pid" ] && kill "$filter_pid" 2>/dev/null && wait "$filter_pid" 2>/dev/null || true
  for ns in "$client" "$server"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$work"
}

bench_namespaces() {
  client="$1$$c"
  server="$1$$s"
  work="$(mktemp -d)"
  filter_pid=""
  trap bench_cleanup EXIT
  ip netns add "$client"
  ip netns add "$server"
  ip -n "$client" link set lo up
  ip -n "$server" link set lo up
  ip -n "$client" link add c0 type veth peer name s0 netns "$server"
  ip -n "$client" addr add "10.$2.0.2/24" dev c0
  ip -n "$server" addr add "10.$2.0.1/24" dev s0
  ip -n "$client" link set c0 up
  ip -n "$server" link set s0 up
}
