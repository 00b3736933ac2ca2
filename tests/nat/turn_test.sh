#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The kestrum authors
# Relayed connections through a TURN server, Debian's coturn, across the
# Linux kernel's own NAT. Builds a small internet in network namespaces: the
# relay host, a TURN server host with two public addresses (TURN on the
# first, where it relays from too; the second answers the peers' STUN
# Binding requests, so that a NAT that maps each destination to its own port
# shows two ports), and a pair of peers for each cell of the NAT matrix, each
# peer behind a NAT router of its own: port-preserving ("kept") or mapping
# every flow to a fresh random port ("random"), for the peer that waits and
# the one that connects. The whole matrix runs twice at once: without a TURN
# server (--relayed never, as before relayed connections), and with one.
# Checks:
#   - without the TURN server, a port-preserving pair connects directly and
#     every pair with a random-port NAT finds no direct path;
#   - with it, a port-preserving pair still connects directly, not through
#     it; a peer behind a random-port NAT detects it, registers through the
#     TURN server, and the pair connects through it, whichever side or both
#     are behind one, and exchanges a message both ways; both peers say so,
#     the one holding the allocation and the one that connects to the
#     relayed address on its own TURN server;
#   - with --relayed always, a port-preserving pair connects through the
#     TURN server too;
#   - the relay registers a peer that goes through the TURN server at its
#     relayed address, never at its NAT's;
#   - no peer writes the TURN password.
# Prints each cell's outcome, the time from the connecting peer's start to
# both sides connected, and the share of the matrix that connects directly,
# through the TURN server, or not at all, without and with the TURN server.
# Everything created is removed at the end, also on failure. Exits 77
# (skipped) where it cannot run or coturn's turnserver is not there.
#
# Usage: turn_test.sh KESTRUM KESTRUM_PEER TURNSERVER
set -euo pipefail
export LC_ALL=C  # one decimal point

readonly relay_bin=$1 peer_bin=$2 turn_bin=${3:-}
readonly relay_ip=198.51.100.1      # the relay host
readonly turn_ip=192.0.2.1 stun_ip=192.0.2.2  # the TURN server host's
readonly internet_ip=203.0.113.254  # the router between the servers and the NATs
readonly prefix="ktu-$$-$RANDOM-"   # namespace names, unique per run

source "$(dirname "${BASH_SOURCE[0]}")/netns.sh"
[[ -n $turn_bin && -x $turn_bin ]] ||
  skip "no turnserver at '$turn_bin' (make test unpacks Debian's coturn to build/deps)"
command -v python3 >/dev/null || skip "python3 is not installed"

internet
relay_host "$relay_ip"
turn_host "$turn_ip" "$stun_ip"

# The matrix: the waiting peer's NAT, then the connecting peer's, once without
# the TURN server ("never") and once with it ("turn"), and a port-preserving
# pair with --relayed always ("always"). Cell i has the peers
# wI (port 5000+I) and cI (port 5100+I), behind the routers nwI and ncI.
readonly cells=(kept:kept:never random:kept:never kept:random:never random:random:never
  kept:kept:turn random:kept:turn kept:random:turn random:random:turn kept:kept:always)
for i in "${!cells[@]}"; do
  IFS=: read -r waiting connecting _ <<<"${cells[i]}"
  router "nw$i" "203.0.113.$((2 * i + 1))" $((2 * i + 1)) "$waiting"
  router "nc$i" "203.0.113.$((2 * i + 2))" $((2 * i + 2)) "$connecting"
  lan_host "w$i" "nw$i" $((2 * i + 1)) 2
  lan_host "c$i" "nc$i" $((2 * i + 2)) 2
done

KESTRUM_LOG=info start_relay  # its log has each registration
start_turn turn "$turn_ip" "$stun_ip"
readonly turn_args=(--turn "$turn_ip:3478" --turn-user "$turn_user"
  --turn-password-file "$turn_password_file" --stun "$stun_ip:3478")

# peer NAME PORT CELL [ARGS...]: starts kestrum-peer NAME on its host,
# declaring PORT, with the TURN server's options in the cells that have it.
declare -A pid_of
peer() {
  local name=$1 port=$2 cell=$3 extra=()
  shift 3
  case ${cells[cell]} in
    *:turn) extra=("${turn_args[@]}") ;;
    *:always) extra=("${turn_args[@]}" --relayed always) ;;
  esac
  ip netns exec "$prefix$name" "$peer_bin" --relay "$relay_ip:14763" --port "$port" \
    --message "hello from $name" "${extra[@]}" "$@" \
    >"$work/$name.out" 2>"$work/$name.err" </dev/null &
  pids+=($!)
  pid_of[$name]=$!
}

# relayed NAME: the relayed address that peer NAME printed, or nothing.
relayed() {
  sed -n "s/^relayed address \([0-9.:]*\) on TURN server $turn_ip:3478$/\1/p" \
    "$work/$1.out" | head -n 1
}

# The waiting side of each pair first, so that the other finds it registered;
# one behind a random-port NAT with the TURN server, or with --relayed always,
# registers through it, and is named by its relayed address.
for i in "${!cells[@]}"; do
  peer "w$i" $((5000 + i)) "$i"
done
deadline=$((SECONDS + 10))
declare -A target
for i in "${!cells[@]}"; do
  wait_for "$work/w$i.out" "registered with relay" $((deadline - SECONDS)) || true
  target[$i]=203.0.113.$((2 * i + 1)):$((5000 + i))
  if [[ ${cells[i]} == random:*:turn || ${cells[i]} == *:always ]]; then
    wait_for "$work/w$i.out" "relayed address" $((deadline - SECONDS)) || true
    target[$i]=$(relayed "w$i")
    [[ -n ${target[$i]} ]] || target[$i]=$turn_ip:$((5000 + i))  # fails below
  fi
done
declare -A started connected_at
for i in "${!cells[@]}"; do
  peer "c$i" $((5100 + i)) "$i" --connect "${target[$i]}"
  started[$i]=$EPOCHREALTIME
done

# Until each peer has its message, gave up on a direct path or ended, within
# a few seconds more than a punch's 5 s and an allocation's retries; the time
# both sides of a cell are connected, to 50 ms.
deadline=$((SECONDS + 25))
while ((SECONDS < deadline)); do
  done_all=true
  running=" $(jobs -pr | tr '\n' ' ')"
  for i in "${!cells[@]}"; do
    # Whether the cell is done first, so that a connection made just before
    # it is seen, and timed, below.
    for name in "w$i" "c$i"; do
      [[ $running == *" ${pid_of[$name]} "* ]] || continue
      grep -qE "^(message from|no direct path|no answer from TURN|TURN server .* refused)" \
        "$work/$name.out" || done_all=false
    done
    if [[ -z ${connected_at[$i]:-} ]] && grep -q "^connected to" "$work/w$i.out" &&
      grep -q "^connected to" "$work/c$i.out"; then
      connected_at[$i]=$EPOCHREALTIME
    fi
  done
  $done_all && break
  sleep 0.05
done

# The checks of each cell, and its class: direct, relayed or none.
nat_ip() {  # nat_ip NAME: the public address of peer NAME's NAT router
  local i=${1:1}
  if [[ $1 == w* ]]; then echo "203.0.113.$((2 * i + 1))"; else echo "203.0.113.$((2 * i + 2))"; fi
}
declare -A class
for i in "${!cells[@]}"; do
  IFS=: read -r waiting connecting phase <<<"${cells[i]}"
  w=w$i c=c$i
  # Each side's address as the other sees it: the relayed address of one
  # behind a random-port NAT with the TURN server or with --relayed always,
  # else its NAT's.
  declare -A seen_as=()
  for name in "$w" "$c"; do
    mapping=$waiting && [[ $name == c* ]] && mapping=$connecting
    if [[ $mapping == kept ]] && grep -q "^NAT maps each destination" "$work/$name.out"; then
      echo "FAIL: peer $name, behind a port-preserving NAT, found per-destination mapping"
      failures=$((failures + 1))
    fi
    if [[ ($phase == turn && $mapping == random) || $phase == always ]]; then
      seen_as[$name]=$(relayed "$name")
      [[ $mapping == kept ]] ||
        expect "$name" "NAT maps each destination to its own port \([0-9]+ and [0-9]+\): registering through the TURN server"
      if [[ -z ${seen_as[$name]} ]]; then
        echo "FAIL: peer $name printed no relayed address on $turn_ip:3478"
        failures=$((failures + 1))
        seen_as[$name]=$turn_ip:0
      else
        # The relay knows it at its relayed address only.
        declared=$((5000 + i)) && [[ $name == c* ]] && declared=$((5100 + i))
        grep -qF "setting mapping: $turn_ip:$declared (nat=${seen_as[$name]##*:})" "$work/relay.err" || {
          echo "FAIL: the relay did not register peer $name at its relayed address ${seen_as[$name]}"
          failures=$((failures + 1))
        }
        if grep -q "setting mapping: $(nat_ip "$name"):$declared " "$work/relay.err"; then
          echo "FAIL: the relay registered peer $name at its NAT's address too"
          failures=$((failures + 1))
        fi
      fi
    else
      seen_as[$name]="$(nat_ip "$name"):[0-9]+"
    fi
  done
  through=false
  [[ ($phase == turn && ($waiting == random || $connecting == random)) || $phase == always ]] &&
    through=true
  for pair in "$w:$c" "$c:$w"; do
    me=${pair%:*} other=${pair#*:}
    at=${seen_as[$other]//./\\.}
    mapping=$waiting && [[ $me == c* ]] && mapping=$connecting
    if [[ $phase == never && ($waiting == random || $connecting == random) ]]; then
      expect "$me" "no direct path to $at within 5 seconds"
      if grep -q "^connected to" "$work/$me.out"; then
        echo "FAIL: peer $me connected"
        failures=$((failures + 1))
      fi
    elif $through; then
      # It holds the allocation, or reached the other's relayed address on
      # its own TURN server, and says so either way.
      expect "$me" "connected to $at through the TURN server" "message from $at: hello from $other"
    else
      expect "$me" "connected to $at" "message from $at: hello from $other"
    fi
  done
  if grep -q "^connected to .* through the TURN server$" "$work/$w.out" "$work/$c.out"; then
    class[$i]=relayed
  elif grep -q "^connected to" "$work/$w.out" && grep -q "^connected to" "$work/$c.out"; then
    class[$i]=direct
  else
    class[$i]=none
  fi
  took=""
  [[ -n ${connected_at[$i]:-} ]] && took=$(awk -v s="${started[$i]}" -v n="${connected_at[$i]}" \
    'BEGIN { printf " in %.2f s", n - s }')
  label="waiting peer behind a $waiting NAT, connecting one behind a $connecting NAT"
  case $phase in
    never) label+=", without the TURN server" ;;
    turn) label+=", with the TURN server" ;;
    always) label+=", with the TURN server and --relayed always" ;;
  esac
  case ${class[$i]} in
    direct) outcome "$label: connected directly$took and exchanged messages" ;;
    relayed) outcome "$label: connected through the TURN server$took and exchanged messages both ways" ;;
    none) outcome "$label: no connection" ;;
  esac
done

# The password is read from its file, and never written.
password=$(cat "$turn_password_file")
for i in "${!cells[@]}"; do
  for name in "w$i" "c$i"; do
    if grep -qF -- "$password" "$work/$name.out" "$work/$name.err"; then
      echo "FAIL: peer $name wrote the TURN password"
      failures=$((failures + 1))
    fi
  done
done
outcome "no peer wrote the TURN password"

# The share of the matrix in each class, without and with the TURN server.
for phase in never turn always; do
  direct=0 relayed=0 none=0 all=0
  for i in "${!cells[@]}"; do
    [[ ${cells[i]} == *:$phase ]] || continue
    all=$((all + 1))
    case ${class[$i]} in
      direct) direct=$((direct + 1)) ;;
      relayed) relayed=$((relayed + 1)) ;;
      none) none=$((none + 1)) ;;
    esac
  done
  what="without the TURN server (--relayed never)"
  [[ $phase == turn ]] && what="with the TURN server"
  [[ $phase == always ]] && what="with the TURN server and --relayed always"
  echo "NAT matrix $what: $direct of $all direct, $relayed relayed, $none not connected"
done

if ((failures > 0)); then
  for i in "${!cells[@]}"; do
    for name in "w$i" "c$i"; do
      echo "--- peer $name (${cells[i]}; stdout, then stderr)"
      cat "$work/$name.out" "$work/$name.err"
    done
  done
  echo "--- relay"
  cat "$work/relay.err"
  echo "--- TURN server"
  cat "$work/turnserver.log"
  exit 1
fi
