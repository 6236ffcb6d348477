# Sourced by the other scripts: in_netns COMMAND... runs COMMAND in a private
# network namespace that has only loopback, with multicast routed over it.
# The workplace's netns-run is preferred; the fallback does the same thing.
in_netns() {
  local tool
  tool=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/shared/tools/netns-run
  if [ -x "$tool" ]; then
    "$tool" "$@"
    return
  fi
  if [ "${ECHOPLUME_IN_NETNS:-}" = 1 ]; then
    "$@"
    return
  fi
  local setup='ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo src 127.0.0.1'
  local user=()
  [ "$(id -u)" -eq 0 ] || user=(--user --map-root-user)
  unshare "${user[@]}" --net --fork -- env ECHOPLUME_IN_NETNS=1 \
    sh -c "$setup && exec \"\$@\"" netns-run "$@"
}
