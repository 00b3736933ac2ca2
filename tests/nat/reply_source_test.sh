#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The kestrum authors
# Replies from the address they answer, through NATs that filter by source.
# Builds a small internet in network namespaces: a relay host with two
# public addresses on one interface (198.51.100.1, the one the kernel's route
# would choose, and 198.51.100.2), and private peers behind NAT routers that
# masquerade with nftables and let in only datagrams from the address and
# port a mapping was made towards, as most home routers do. Runs the relay
# (bound to 0.0.0.0) and kestrum-peer in it and checks what the peers report:
#   - two peers that register and ask at the second address register (their
#     probes are answered from there), are both introduced, and connect;
#   - a peer that registered at the first address is introduced from there
#     when a peer that asks at the second address asks for it, and both
#     connect.
# Every address is one of the namespaces' own; everything created is removed
# at the end, also on failure. Exits 77 (skipped) where it cannot run.
#
# Usage: reply_source_test.sh KESTRUM KESTRUM_PEER
set -euo pipefail

readonly relay_bin=$1 peer_bin=$2
readonly first_ip=198.51.100.1 second_ip=198.51.100.2  # the relay host's
readonly internet_ip=203.0.113.254  # the router between the relay and the NATs
readonly prefix="krs-$$-$RANDOM-"   # namespace names, unique per run

source "$(dirname "${BASH_SOURCE[0]}")/netns.sh"

internet

relay_host "$first_ip" "$second_ip"  # the second a secondary address


router nat1 203.0.113.1 1
router nat2 203.0.113.2 2
router nat3 203.0.113.3 3
router nat4 203.0.113.4 4
lan_host a nat1 1 2
lan_host b nat2 2 2
lan_host c nat3 3 2
lan_host d nat4 4 2

start_relay

# peer NAME RELAY-ADDRESS PORT [ARGS...]: starts kestrum-peer on host NAME,
# asking the relay at RELAY-ADDRESS and declaring PORT.
peer() {
  local name=$1 relay=$2 port=$3
  shift 3
  ip netns exec "$prefix$name" "$peer_bin" --relay "$relay:14763" --port "$port" "$@" \
    >"$work/$name.out" 2>"$work/$name.err" </dev/null &
  pids+=($!)
}

# The waiting side of each pair first, so that the other finds it registered.
peer a "$second_ip" 4001 --message "hello from a"
peer c "$first_ip" 4003 --message "hello from c"
for name in a c; do
  wait_for "$work/$name.out" "registered with relay" 5 || true
done
peer b "$second_ip" 4002 --connect 203.0.113.1:4001 --message "hello from b"
peer d "$second_ip" 4004 --connect 203.0.113.3:4003 --message "hello from d"
for name in a b c d; do
  wait_for "$work/$name.out" "message from" 15 || true
done


# connected NAME RELAY IP DECLARED-PORT TEXT: peer NAME registered with the
# relay at RELAY, was introduced to the peer at IP:DECLARED-PORT, connected
# to it and received TEXT from it.
connected() {
  local relay=${2//./\\.} ip=${3//./\\.}
  expect "$1" "registered with relay $relay:14763 from port [0-9]+" \
    "introduced to $ip:$4 \(nat=[0-9]+\)" "connected to $ip:[0-9]+" \
    "message from $ip:[0-9]+: $5"
}


connected a "$second_ip" 203.0.113.2 4002 "hello from b"
connected b "$second_ip" 203.0.113.1 4001 "hello from a"
outcome "both at the second address: registered, both introduced, connected"
connected c "$first_ip" 203.0.113.4 4004 "hello from d"
connected d "$second_ip" 203.0.113.3 4003 "hello from c"
outcome "target at the first address, requester at the second: both introduced, connected"

if ((failures > 0)); then
  show_logs a b c d
  exit 1
fi
