#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The kestrum authors
# Many peers through the Linux kernel's own NAT, in network namespaces: one
# relay on the public side, a hub host behind its own NAT and twenty spoke
# hosts, five behind each of four more. Every NAT masquerades keeping ports
# and drops unsolicited traffic from its WAN side, as home routers do.
# kestrum-peer takes one peer, so the hub host runs one kestrum-peer for each
# spoke, each on a port of its own; every spoke connects to its own one at the
# hub NAT's public address through the one relay. Checks that every spoke
# connected and that one message went each way on every pair. With
# EXAMPLE_DTLS, also runs the DTLS example, whose two sessions share one
# process, on a host behind a NAT of its own, and checks its handshake and one
# message each way.
# Every address is one of the namespaces' own; everything created is removed
# at the end, also on failure. Exits 77 (skipped) where it cannot run.
#
# Usage: many_peers_test.sh KESTRUM KESTRUM_PEER [EXAMPLE_DTLS]
set -euo pipefail

readonly relay_bin=$1 peer_bin=$2 dtls_bin=${3:-}
readonly dtls_public=203.0.113.20
readonly relay_ip=198.51.100.1      # the relay host
readonly internet_ip=203.0.113.254  # the router between the relay and the NATs
readonly prefix="kmp-$$-$RANDOM-"   # namespace names, unique per run
readonly nats=4 spokes_per_nat=5
readonly hub_public=203.0.113.10

source "$(dirname "${BASH_SOURCE[0]}")/netns.sh"

internet

relay_host "$relay_ip"



if [[ -n $dtls_bin ]]; then
  router dtlsnat "$dtls_public" 20
  lan_host dtls dtlsnat 20 2
fi
router hubnat "$hub_public" 10
lan_host hub hubnat 10 2
spokes=()
for ((n = 1; n <= nats; n++)); do
  router "nat$n" "203.0.113.$n" "$n"
  for ((h = 1; h <= spokes_per_nat; h++)); do
    lan_host "s$n-$h" "nat$n" "$n" $((h + 1))
    spokes+=("s$n-$h")
  done
done

start_relay

# peer OUTPUT-NAME HOST PORT [ARGS...]: starts kestrum-peer on HOST, declaring
# PORT, its output in OUTPUT-NAME.out and .err.
peer() {
  local out=$1 host=$2 port=$3
  shift 3
  ip netns exec "$prefix$host" "$peer_bin" --relay "$relay_ip:14763" --port "$port" "$@" \
    >"$work/$out.out" 2>"$work/$out.err" </dev/null &
  pids+=($!)
}

# Spoke i talks to the hub's kestrum-peer on port 5000+i, from its own port
# 4000+i. The hub's side first, so that each spoke finds it registered.
for i in "${!spokes[@]}"; do
  peer "hub-$i" hub $((5001 + i)) --message "hello from the hub to ${spokes[i]}"
done
for i in "${!spokes[@]}"; do
  wait_for "$work/hub-$i.out" "registered with relay" 5 || true
done
for i in "${!spokes[@]}"; do
  peer "${spokes[i]}" "${spokes[i]}" $((4001 + i)) --connect "$hub_public:$((5001 + i))" \
    --message "hello from ${spokes[i]}"
done

# The DTLS example, both of its sessions on one host behind a NAT of its own
# that does not hairpin, so their path is over that host's own network; each
# knows the other by the NAT's public address, at which the relay saw it.
dtls_pid=""
if [[ -n $dtls_bin ]]; then
  ip netns exec "${prefix}dtls" "$dtls_bin" "$relay_ip:14763" "$dtls_public" \
    >"$work/dtls.out" 2>"$work/dtls.err" </dev/null &
  dtls_pid=$!
  pids+=("$dtls_pid")
fi

# Within a few seconds more than the 5 s that a peer punches before it gives
# up; one deadline for all.
deadline=$((SECONDS + 15))
for i in "${!spokes[@]}"; do
  for out in "${spokes[i]}" "hub-$i"; do
    wait_for "$work/$out.out" "message from" $((deadline > SECONDS ? deadline - SECONDS : 0)) ||
      true
  done
done


if [[ -n $dtls_pid ]]; then
  # The example gives up by itself after 20 seconds.
  dtls_status=0
  wait "$dtls_pid" || dtls_status=$?
  if ((dtls_status != 0)); then
    echo "FAIL: the DTLS example ended with status $dtls_status"
    failures=$((failures + 1))
  fi
  expect dtls "client connected to 203\.0\.113\.20:[0-9]+" "server connected to 203\.0\.113\.20:[0-9]+" \
    "client: DTLSv1\.2 handshake done, .*" "server: DTLSv1\.2 handshake done, .*" \
    "server received: hello from the client" "client received: hello from the server"
  if ((failures > 0)); then
    echo "--- DTLS example (stdout, then stderr)"
    cat "$work/dtls.out" "$work/dtls.err"
  fi
fi

hub_ip=${hub_public//./\\.}
for i in "${!spokes[@]}"; do
  spoke=${spokes[i]}
  n=${spoke#s}
  n=${n%%-*}
  expect "$spoke" "connected to $hub_ip:$((5001 + i))" \
    "message from $hub_ip:$((5001 + i)): hello from the hub to $spoke"
  expect "hub-$i" "connected to 203\.0\.113\.$n:[0-9]+" \
    "message from 203\.0\.113\.$n:[0-9]+: hello from $spoke"
done

if ((failures > 0)); then
  peers=()
  for i in "${!spokes[@]}"; do peers+=("${spokes[i]}" "hub-$i"); done
  show_logs "${peers[@]}"
  exit 1
fi
echo "${#spokes[@]} spokes behind $nats NATs: every one connected to the hub behind its own NAT and exchanged a message with it both ways"
