#!/usr/bin/env bash
# A home network in two private network namespaces, for tests against a real
# UPnP daemon (Debian's miniupnpd) without a packet leaving them:
#
#   NAME-r  the router: "wan0" (192.0.2.1/24, a documentation address: never
#           routable) on a veth whose peer "wan1" stays beside it, as this
#           kernel has no dummy links; "lan0" 10.77.0.1/24.
#   NAME-c  the client: "lan1" 10.77.0.2/24, the peer of "lan0", with the
#           default route through 10.77.0.1.
#
# SSDP between two ends inside one namespace is not seen, hence the second
# namespace. miniupnpd maps nothing while its WAN address is private or
# reserved (it answers 501), and every address a test may use is.
#
#   upnp_netns.sh up NAME CONFIG    makes both namespaces and writes miniupnpd's
#                                   configuration for them into CONFIG
#   upnp_netns.sh down NAME         removes both (whatever of them exists)
#
# NAME is "qnupnp<pid>x<n>", <pid> being the test process: "up" first removes
# the namespaces of test processes that are gone (a test that crashed before
# its clean-up), ending what still runs inside them.
set -eEuo pipefail

usage() {
  echo "usage: $0 up NAME CONFIG | down NAME" >&2
  exit 2
}

remove() {
  ip netns del "$1-c" 2>/dev/null || true
  ip netns del "$1-r" 2>/dev/null || true
}

remove_stale() {
  local ns pid
  for ns in $(ip netns list | awk '{print $1}'); do
    [[ $ns =~ ^qnupnp([0-9]+)x[0-9]+-[rc]$ ]] || continue
    pid=${BASH_REMATCH[1]}
    kill -0 "$pid" 2>/dev/null && continue
    for inside in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$inside" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
}

up() {
  local name=$1 config=$2
  local router=$name-r client=$name-c
  remove_stale
  trap 'remove "$name"' ERR
  ip netns add "$router"
  ip netns add "$client"
  ip -n "$router" link set lo up
  ip -n "$client" link set lo up
  ip -n "$router" link add wan0 type veth peer name wan1
  ip -n "$router" addr add 192.0.2.1/24 dev wan0
  ip -n "$router" link set wan0 up
  ip -n "$router" link set wan1 up
  ip -n "$router" link add lan0 type veth peer name lan1 netns "$client"
  ip -n "$router" addr add 10.77.0.1/24 dev lan0
  ip -n "$router" link set lan0 up
  ip -n "$client" addr add 10.77.0.2/24 dev lan1
  ip -n "$client" link set lan1 up
  ip -n "$client" route add default via 10.77.0.1
  cat >"$config" <<EOF
ext_ifname=wan0
listening_ip=lan0
port=0
enable_natpmp=no
enable_upnp=yes
secure_mode=yes
system_uptime=yes
uuid=6a1f0b52-2d4e-4b8c-9f3a-5e7d8c9b0a21
allow 1024-65535 10.77.0.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
EOF
}

[ $# -ge 2 ] || usage
[[ $2 =~ ^qnupnp[0-9]+x[0-9]+$ ]] || usage
case $1 in
  up) [ $# -eq 3 ] || usage; up "$2" "$3" ;;
  down) remove "$2" ;;
  *) usage ;;
esac
