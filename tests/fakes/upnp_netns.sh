#!/usr/bin/env bash
# A home network in three private network namespaces, for tests against a
# real UPnP daemon (Debian's miniupnpd) without a packet leaving them:
#
#   NAME-r  the router: "lan0" 10.77.0.1/24; "wan0" 192.0.2.1/24 (a
#           documentation address: routed nowhere); IPv4 forwarding on; the
#           nftables table and chains that miniupnpd fills but does not make
#           (its forward chain lets through only what miniupnpd allows and
#           the replies to it).
#   NAME-c  the LAN client: "lan1" 10.77.0.2/24, the peer of "lan0", with the
#           default route through 10.77.0.1.
#   NAME-o  a host outside: "wan1" 192.0.2.2/24, the peer of "wan0", with no
#           route beyond that link.
#
# SSDP between two ends inside one namespace is not seen, hence the client's
# own namespace. miniupnpd maps nothing while its external address is private
# or reserved (it answers 501), and every address a test may use is; but it
# takes its external address from STUN without that check, so with --stun its
# configuration asks a STUN server on the router's own loopback (127.0.0.1,
# port 3478; the test runs tests/fakes/stun_fake.py there, answering
# 192.0.2.1) and it maps for real.
#
#   upnp_netns.sh up NAME CONFIG [--stun]   makes the namespaces and writes
#                                           miniupnpd's configuration for them
#                                           into CONFIG (its lease file beside it)
#   upnp_netns.sh down NAME                 removes them (whatever of them exists)
#
# NAME is "qnupnp<pid>x<n>", <pid> being the test process: "up" first removes
# the namespaces of test processes that are gone (a test that crashed before
# its clean-up), ending what still runs inside them.
set -eEuo pipefail

usage() {
  echo "usage: $0 up NAME CONFIG [--stun] | down NAME" >&2
  exit 2
}

remove() {
  local ns
  for ns in "$1-o" "$1-c" "$1-r"; do ip netns del "$ns" 2>/dev/null || true; done
}

remove_stale() {
  local ns pid inside
  for ns in $(ip netns list | awk '{print $1}'); do
    [[ $ns =~ ^qnupnp([0-9]+)x[0-9]+-[rco]$ ]] || continue
    pid=${BASH_REMATCH[1]}
    kill -0 "$pid" 2>/dev/null && continue
    for inside in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$inside" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
}

# The table and chains of miniupnpd's defaults (named again in its
# configuration): a forward chain that drops what miniupnpd has not allowed,
# and the NAT chains it adds its DNAT rules to.
firewall() {
  ip netns exec "$1" nft -f - <<'EOF'
table inet filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
EOF
}

up() {
  local name=$1 config=$2 stun=${3:-}
  local router=$name-r client=$name-c outside=$name-o
  remove_stale
  trap 'remove "$name"' ERR
  ip netns add "$router"
  ip netns add "$client"
  ip netns add "$outside"
  local ns
  for ns in "$router" "$client" "$outside"; do ip -n "$ns" link set lo up; done
  ip -n "$router" link add wan0 type veth peer name wan1 netns "$outside"
  ip -n "$router" addr add 192.0.2.1/24 dev wan0
  ip -n "$router" link set wan0 up
  ip -n "$outside" addr add 192.0.2.2/24 dev wan1
  ip -n "$outside" link set wan1 up
  ip -n "$router" link add lan0 type veth peer name lan1 netns "$client"
  ip -n "$router" addr add 10.77.0.1/24 dev lan0
  ip -n "$router" link set lan0 up
  ip -n "$client" addr add 10.77.0.2/24 dev lan1
  ip -n "$client" link set lan1 up
  ip -n "$client" route add default via 10.77.0.1
  ip netns exec "$router" sysctl -q -w net.ipv4.ip_forward=1
  firewall "$router"
  cat >"$config" <<EOF
ext_ifname=wan0
listening_ip=lan0
port=0
enable_natpmp=no
enable_upnp=yes
secure_mode=yes
system_uptime=yes
lease_file=$(dirname "$config")/upnp.leases
upnp_table_name=filter
upnp_nat_table_name=filter
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
uuid=6a1f0b52-2d4e-4b8c-9f3a-5e7d8c9b0a21
allow 1024-65535 10.77.0.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
EOF
  if [ "$stun" = --stun ]; then
    printf 'ext_perform_stun=yes\next_stun_host=127.0.0.1\next_stun_port=3478\n' >>"$config"
  fi
}

[ $# -ge 2 ] || usage
[[ $2 =~ ^qnupnp[0-9]+x[0-9]+$ ]] || usage
case $1 in
  up)
    [ $# -eq 3 ] || { [ $# -eq 4 ] && [ "$4" = --stun ]; } || usage
    up "$2" "$3" "${4:-}"
    ;;
  down) remove "$2" ;;
  *) usage ;;
esac
