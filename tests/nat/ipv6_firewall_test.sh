#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The kestrum authors
# Hole punching through IPv6 stateful firewalls, beside IPv4 NATs on the same
# relay. Builds a small internet in network namespaces: a relay host with an
# IPv4 and an IPv6 address, running the relay with its IPv6 listener on
# (KESTRUM_IPV6=on); two IPv6 sites, each a router with no NAT whose nftables
# firewall lets in from the WAN only what answers the LAN's own traffic (as
# home routers and carriers do for IPv6) and a host with a global address
# behind it; and two NAT routers with a private host each, as in the other
# NAT tests. Checks:
#   - the firewall drops a datagram sent unsolicited from the relay host to
#     an IPv6 host, and lets in the answer to one the host sent;
#   - the two IPv6 peers register at the relay's IPv6 address (the relay
#     logs their global addresses, with their own ports as the mapped ones),
#     are introduced, punch through both firewalls and exchange a message
#     both ways;
#   - the two peers behind the IPv4 NATs, on the same relay at the same
#     time, connect and exchange a message both ways as they do without it.
# Prints the time from each connecting peer's start to both sides connected.
# Every address is one of the namespaces' own (documentation prefixes);
# everything created is removed at the end, also on failure. Exits 77
# (skipped) where it cannot run.
#
# Usage: ipv6_firewall_test.sh KESTRUM KESTRUM_PEER
set -euo pipefail
export LC_ALL=C  # one decimal point

readonly relay_bin=$1 peer_bin=$2
readonly relay_ip=198.51.100.1 relay6_ip=2001:db8:100::1  # the relay host's
readonly internet_ip=203.0.113.254  # the router between the relay and the sites
readonly prefix="kv6-$$-$RANDOM-"   # namespace names, unique per run

source "$(dirname "${BASH_SOURCE[0]}")/netns.sh"
command -v python3 >/dev/null || skip "python3 is not installed"

internet
internet6
relay_host "$relay_ip" "$relay6_ip"

# The IPv6 sites: the firewalls fw1 and fw2 at 2001:db8::1 and ::2, the hosts
# v1 at 2001:db8:1::2 and v2 at 2001:db8:2::2.
firewall_router fw1 2001:db8::1 1
firewall_router fw2 2001:db8::2 2
lan_host6 v1 fw1 1 2
lan_host6 v2 fw2 2 2
readonly v1_ip=2001:db8:1::2 v2_ip=2001:db8:2::2
# The IPv4 sites: the NATs nat1 and nat2, the hosts a and b.
router nat1 203.0.113.1 1
router nat2 203.0.113.2 2
lan_host a nat1 1 2
lan_host b nat2 2 2

# unsolicited HOST ADDRESS: sends a datagram from the relay host to
# ADDRESS:4100 while HOST listens there, then one from HOST to the relay
# host, which answers it. Prints what HOST received of each: "unsolicited
# arrived" or "unsolicited dropped", then "answer arrived" or "no answer";
# within 6 s.
unsolicited() {
  local host=$1 address=$2
  rm -f "$work/listening"
  timeout 6 ip netns exec "$prefix$host" python3 - "$relay6_ip" "$work/listening" \
    >"$work/$host.firewall" 2>&1 <<'PYTHON' &
import socket, sys
relay, ready = sys.argv[1], sys.argv[2]
with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
    s.bind(("::", 4100))
    with open(ready, "w") as f:
        f.write("listening\n")
    s.settimeout(1.5)
    try:
        s.recvfrom(1500)
        print("unsolicited arrived")
    except socket.timeout:
        print("unsolicited dropped")
    s.sendto(b"out", (relay, 4200))
    s.settimeout(2)
    try:
        s.recvfrom(1500)
        print("answer arrived")
    except socket.timeout:
        print("no answer")
PYTHON
  local listener=$!
  pids+=("$listener")
  wait_for "$work/listening" listening 3 || true
  timeout 5 ip netns exec "${prefix}relay" python3 - "$address" <<'PYTHON' || true
import socket, sys
with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
    s.bind(("::", 4200))
    s.sendto(b"unsolicited", (sys.argv[1], 4100))
    s.settimeout(4)
    try:
        _, source = s.recvfrom(1500)
        s.sendto(b"answer", source)
    except socket.timeout:
        pass
PYTHON
  wait "$listener" || true
}

# The firewalls, before any peer runs.
for host in v1 v2; do
  address=$v1_ip && [[ $host == v2 ]] && address=$v2_ip
  unsolicited "$host" "$address"
  if ! grep -qx "unsolicited dropped" "$work/$host.firewall"; then
    echo "FAIL: a datagram sent unsolicited to $host at [$address]:4100 was not dropped:"
    cat "$work/$host.firewall"
    failures=$((failures + 1))
  fi
  if ! grep -qx "answer arrived" "$work/$host.firewall"; then
    echo "FAIL: the answer to a datagram that $host sent out did not arrive:"
    cat "$work/$host.firewall"
    failures=$((failures + 1))
  fi
done
outcome "IPv6 firewalls: a datagram sent unsolicited from the internet was dropped, the answer to one sent out let in"

KESTRUM_IPV6=on start_relay
wait_for "$work/relay.err" "listening on IPv6 too, at [::]:14763" 5 || {
  cat "$work/relay.err"
  echo "FAIL: the relay did not listen on IPv6"
  exit 1
}

# peer NAME RELAY PORT [ARGS...]: starts kestrum-peer on host NAME, asking the
# relay at RELAY and declaring PORT.
declare -A started pid_of
peer() {
  local name=$1 relay=$2 port=$3
  shift 3
  ip netns exec "$prefix$name" "$peer_bin" --relay "$relay" --port "$port" \
    --message "hello from $name" "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null &
  pids+=($!)
  pid_of[$name]=$!
  started[$name]=$EPOCHREALTIME
}

# The waiting side of each pair first, so that the other finds it registered;
# both pairs at once.
peer v1 "[$relay6_ip]:14763" 4011
peer a "$relay_ip:14763" 4001
for name in v1 a; do
  wait_for "$work/$name.out" "registered with relay" 5 || true
done
peer v2 "[$relay6_ip]:14763" 4012 --connect "[$v1_ip]:4011"
peer b "$relay_ip:14763" 4002 --connect 203.0.113.1:4001

# Until every peer has its message, gave up on a direct path or ended, within
# a few seconds more than the 5 s that a peer punches; the time both sides of
# a pair are connected, to 50 ms.
declare -A connected_at
deadline=$((SECONDS + 15))
while ((SECONDS < deadline)); do
  # Whether all are done first, so that the connections seen after it are
  # all that there are.
  done_all=true
  running=" $(jobs -pr | tr '\n' ' ')"
  for name in v1 v2 a b; do
    [[ $running == *" ${pid_of[$name]} "* ]] || continue
    grep -qE "^(message from|no direct path)" "$work/$name.out" || done_all=false
  done
  for pair in v1:v2 a:b; do
    if [[ -z ${connected_at[$pair]:-} ]] && grep -q "^connected to" "$work/${pair%:*}.out" &&
      grep -q "^connected to" "$work/${pair#*:}.out"; then
      connected_at[$pair]=$EPOCHREALTIME
    fi
  done
  $done_all && break
  sleep 0.05
done

# took PAIR: " in S.SS s" from the connecting peer's start to both connected.
took() {
  [[ -n ${connected_at[$1]:-} ]] || return 0
  awk -v s="${started[${1#*:}]}" -v n="${connected_at[$1]}" 'BEGIN { printf " in %.2f s", n - s }'
}

# connected NAME RELAY PEER-ENDPOINT TEXT: peer NAME registered with the relay
# at RELAY, was introduced to the peer that declared PEER-ENDPOINT, connected
# to it at PEER-ENDPOINT's address and received TEXT from it (all regexes).
connected() {
  local address=${3%:*}
  expect "$1" "registered with relay $2 from port [0-9]+" "introduced to $3 \(nat=[0-9]+\)" \
    "connected to $address:[0-9]+" "message from $address:[0-9]+: $4"
}

# In brackets, as regexes; no NAT, so each is reached at its own port.
v1_at="\[${v1_ip}\]:4011" v2_at="\[${v2_ip}\]:4012" relay6_at="\[${relay6_ip}\]:14763"
connected v1 "$relay6_at" "$v2_at" "hello from v2"
connected v2 "$relay6_at" "$v1_at" "hello from v1"
expect v1 "introduced to $v2_at \(nat=4012\)" "connected to $v2_at"
expect v2 "introduced to $v1_at \(nat=4011\)" "connected to $v1_at"
for entry in "[$v1_ip]:4011 (nat=4011)" "[$v2_ip]:4012 (nat=4012)"; do
  grep -qF "setting mapping: $entry" "$work/relay.err" || {
    echo "FAIL: the relay logged no line: setting mapping: $entry"
    failures=$((failures + 1))
  }
done
outcome "IPv6 firewalls: the peers registered at the relay's IPv6 address, punched through both firewalls$(took v1:v2) and exchanged a message both ways"

relay_at=${relay_ip//./\\.}:14763
connected a "$relay_at" "203\.0\.113\.2:4002" "hello from b"
connected b "$relay_at" "203\.0\.113\.1:4001" "hello from a"
outcome "IPv4 NATs on the same relay: the peers connected$(took a:b) and exchanged a message both ways"

if ((failures > 0)); then
  show_logs v1 v2 a b
  exit 1
fi
