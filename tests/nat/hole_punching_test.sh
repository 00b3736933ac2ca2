#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The kestrum authors
# Hole punching through the Linux kernel's own NAT. Builds a small internet in
# network namespaces: a relay host, NAT routers that masquerade with nftables
# and drop unsolicited traffic from their WAN side as home routers do, and
# private peers behind them. Runs the relay and kestrum-peer in it and checks
# what the peers report:
#   - two peers behind two different NATs connect and exchange a message both
#     ways;
#   - two peers behind one NAT are introduced to the shared public address at
#     each other's NAT-mapped port; they connect through a router set up to
#     hairpin, and over their own network (the broadcast address of their
#     LAN, then each other's address there) behind one that is not;
#   - a peer behind a NAT that maps each destination to a fresh random port
#     and a peer behind a port-preserving one, both given a TURN server
#     (Debian's coturn, on a host of its own with two addresses: TURN on the
#     first, STUN Binding on the second), connect through the TURN server and
#     exchange a message both ways: the first detects its NAT and registers
#     through its allocation, the second connects to the relayed address;
#     each says it is connected through the TURN server.
#     Without TURNSERVER (no coturn unpacked), they get their introductions,
#     but no direct path.
# Every address is one of the namespaces' own; everything created is removed
# at the end, also on failure. Exits 77 (skipped) where it cannot run.
#
# Usage: hole_punching_test.sh KESTRUM KESTRUM_PEER [TURNSERVER]
set -euo pipefail

readonly relay_bin=$1 peer_bin=$2 turn_bin=${3:-}
readonly relay_ip=198.51.100.1    # the relay host
readonly turn_ip=192.0.2.1 stun_ip=192.0.2.2  # the TURN server host's
readonly internet_ip=203.0.113.254  # the router between the relay and the NATs
readonly prefix="kpt-$$-$RANDOM-"   # namespace names, unique per run

source "$(dirname "${BASH_SOURCE[0]}")/netns.sh"

# The internet: one router, the relay host on 198.51.100.0/24 and a switch
# (bridge "br0") for the NAT routers' WAN ports on 203.0.113.0/24.
internet

relay_host "$relay_ip"
with_turn=false
if [[ -n $turn_bin && -x $turn_bin ]] && command -v python3 >/dev/null; then
  with_turn=true
  turn_host "$turn_ip" "$stun_ip"
fi

router nat1 203.0.113.1 1 kept
router nat2 203.0.113.2 2 kept
router nat3 203.0.113.3 3 kept 4003:2 4004:3
router nat4 203.0.113.4 4 random
router nat5 203.0.113.5 5 kept
router nat6 203.0.113.6 6 kept
lan_host a nat1 1 2
lan_host b nat2 2 2
lan_host c nat3 3 2
lan_host d nat3 3 3
lan_host e nat4 4 2
lan_host f nat5 5 2
lan_host g nat6 6 2
lan_host h nat6 6 3

start_relay
turn_args=()
if $with_turn; then
  start_turn turn "$turn_ip" "$stun_ip"
  turn_args=(--turn "$turn_ip:3478" --turn-user "$turn_user"
    --turn-password-file "$turn_password_file" --stun "$stun_ip:3478")
fi

# peer NAME PORT [ARGS...]: starts kestrum-peer on host NAME, declaring PORT.
peer() {
  local name=$1 port=$2
  shift 2
  ip netns exec "$prefix$name" "$peer_bin" --relay "$relay_ip:14763" --port "$port" "$@" \
    >"$work/$name.out" 2>"$work/$name.err" </dev/null &
  pids+=($!)
}

# The waiting side of each pair first, so that the other finds it registered.
peer a 4001 --message "hello from a"
peer c 4003 --message "hello from c"
peer f 4006 "${turn_args[@]}" --message "hello from f"
peer g 4007 --message "hello from g"
for name in a c f g; do
  wait_for "$work/$name.out" "registered with relay" 5 || true
done
peer b 4002 --connect 203.0.113.1:4001 --message "hello from b"
peer d 4004 --connect 203.0.113.3:4003 --message "hello from d"
peer e 4005 --connect 203.0.113.5:4006 "${turn_args[@]}" --message "hello from e"
peer h 4008 --connect 203.0.113.6:4007 --message "hello from h"

# Every peer's last expected line, within a few seconds more than the 5 s
# that a peer punches before it gives up.
# With the TURN server, e and f too get their message.
last_ef="no direct path"
$with_turn && last_ef="message from"
for expected in "a:message from" "b:message from" "c:message from" "d:message from" \
  "e:$last_ef" "f:$last_ef" "g:message from" "h:message from"; do
  wait_for "$work/${expected%%:*}.out" "${expected#*:}" 15 || true
done


# connected NAME IP DECLARED-PORT NAT-PORT TEXT: peer NAME was introduced to
# the peer at IP:DECLARED-PORT, connected to it at NAT-PORT (a regex) and
# received TEXT from it.
connected() {
  local ip=${2//./\\.}
  expect "$1" "introduced to $ip:$3 \(nat=$4\)" "connected to $ip:$4" "message from $ip:$4: $5"
}

# unconnected NAME IP DECLARED-PORT NAT-PORT: introduced, but no direct path.
unconnected() {
  local ip=${2//./\\.}
  expect "$1" "introduced to $ip:$3 \(nat=$4\)" "no direct path to $ip:$4 within 5 seconds"
  if grep -q "^connected" "$work/$1.out"; then
    echo "FAIL: peer $1 connected"
    failures=$((failures + 1))
  fi
}


port='[0-9]+'
connected a 203.0.113.2 4002 "$port" "hello from b"
connected b 203.0.113.1 4001 "$port" "hello from a"
outcome "two NATs: the peers connected and exchanged a message both ways"
connected c 203.0.113.3 4004 4004 "hello from d"
connected d 203.0.113.3 4003 4003 "hello from c"
outcome "one NAT that hairpins: the peers connected through it and exchanged messages"
connected g 203.0.113.6 4008 4008 "hello from h"
connected h 203.0.113.6 4007 4007 "hello from g"
outcome "one NAT that does not hairpin: the peers connected over their own network and exchanged messages"
if $with_turn; then
  # e holds the allocation; f is introduced to its relayed address and
  # connects there, an address of its own TURN server: both say so.
  relayed=$(sed -n "s/^relayed address \([0-9.:]*\) on TURN server $turn_ip:3478$/\1/p" \
    "$work/e.out" | head -n 1)
  expect e "relayed address ${turn_ip//./\\.}:$port on TURN server ${turn_ip//./\\.}:3478" \
    "NAT maps each destination to its own port \($port and $port\): registering through the TURN server" \
    "introduced to 203\.0\.113\.5:4006 \(nat=$port\)" \
    "connected to 203\.0\.113\.5:$port through the TURN server" \
    "message from 203\.0\.113\.5:$port: hello from f"
  if [[ -n $relayed ]]; then
    at=${relayed//./\\.}
    expect f "introduced to ${turn_ip//./\\.}:4005 \(nat=${relayed##*:}\)" \
      "connected to $at through the TURN server" "message from $at: hello from e"
  fi
  outcome "random-port NAT: the peers connected through the TURN server and exchanged a message both ways"
else
  unconnected e 203.0.113.5 4006 "$port"
  unconnected f 203.0.113.4 4005 "$port"
  outcome "random-port NAT: both peers were introduced and found no direct path (no TURN server at '$turn_bin')"
fi

if ((failures > 0)); then
  show_logs a b c d e f g h
  if $with_turn; then
    echo "--- TURN server"
    cat "$work/turnserver.log"
  fi
  exit 1
fi
