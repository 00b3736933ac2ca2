#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The kestrum authors
# A set of three relays, across the Linux kernel's own NAT. Builds a small
# internet in network namespaces: three relay hosts, a STUN server (Debian's
# stund) and a DNS server (dnsmasq) behind one router, and peers behind two
# NAT routers that masquerade with nftables, their hosts to several public
# addresses. The public addresses are chosen with the rendezvous order tool so
# that every relay is home to peers behind both NATs; the tool, not
# kestrum-peer, says where each peer belongs. Checks:
#   - every peer learns its NAT's public address, registers at its home relay,
#     and peers across the NATs connect through the target's home relay and
#     exchange a message both ways;
#   - each relay's log holds exactly its share: its own peers and those who
#     asked it for one of them;
#   - when one relay stops, the peers whose home it was register at their
#     next relay within 15 s, the others stay, and a new peer connects to one
#     that moved within 20 s, its request passing on to the next relay;
#   - when the relay starts again, its peers come back within 10 s, and it
#     learns only them.
# Peers find the STUN server, and with "srv" the relays, by name through the
# DNS server, each peer namespace with a resolv.conf of its own; the
# machine's resolver is never asked. Everything created is removed at the end,
# also on failure. Exits 77 (skipped) where it cannot run.
#
# Usage: relay_set_test.sh KESTRUM KESTRUM_PEER STUND ORDER_TOOL [addresses|srv]
# "addresses" (the default): every peer names the relays with repeated
# --relay IP:PORT. "srv": the peers behind nat1 name the set by the DNS name
# whose SRV records list the relays, the others still by address, so both
# ways must give the same order.
set -euo pipefail
export LC_ALL=C  # one decimal point and one sort order

readonly relay_bin=$1 peer_bin=$2 stund_bin=$3 order_bin=$4 relay_naming=${5:-addresses}
readonly relays=(198.51.100.1:14763 198.51.100.2:14763 198.51.100.3:14763)
readonly stun_ip=198.51.100.10 stun_other_ip=198.51.100.11 dns_ip=198.51.100.53
readonly internet_ip=203.0.113.254  # the router between the servers and the NATs
readonly prefix="krs-$$-$RANDOM-"   # namespace names, unique per run

source "$(dirname "${BASH_SOURCE[0]}")/netns.sh"
command -v dnsmasq >/dev/null || skip "dnsmasq (dnsmasq-base) is not installed"
[[ -x $stund_bin ]] || skip "no stund at $stund_bin (make test unpacks Debian's stun-server there)"
# glibc would hand lookups to a running nscd, outside the namespaces.
[[ ! -e /var/run/nscd/socket ]] || skip "nscd runs: name lookups would leave the namespaces"
[[ $relay_naming == addresses || $relay_naming == srv ]] || {
  echo "unknown way to name the relays: $relay_naming"
  exit 2
}
by_address=() && for relay in "${relays[@]}"; do by_address+=(--relay "$relay"); done
readonly by_address by_name=(--relay relays.test)

# order ADDRESS: the relays in rendezvous order for a peer at public ADDRESS,
# one a line, home first.
order() {
  "$order_bin" "$1" "${relays[@]}"
}
home() {
  local all
  all=$(order "$1")
  echo "${all%%$'\n'*}"
}
second() {
  order "$1" | sed -n 2p
}

# public_addresses FIRST: for each relay in turn, the first address from
# 203.0.113.FIRST up whose home it is.
public_addresses() {
  local relay n
  for relay in "${relays[@]}"; do
    for ((n = $1; n < $1 + 90; n++)); do
      [[ $(home "203.0.113.$n") == "$relay" ]] && break
    done
    ((n < $1 + 90)) || {
      echo "FAIL: no address in 203.0.113.$1-$((n - 1)) has home $relay" >&2
      return 1
    }
    echo "203.0.113.$n"
  done
}
mapfile -t nat1_public < <(public_addresses 10)
mapfile -t nat2_public < <(public_addresses 110)
((${#nat1_public[@]} == 3 && ${#nat2_public[@]} == 3)) || exit 1

# The internet: one router, the servers' switch ("srv") on 198.51.100.0/24 and
# the NAT routers' switch ("br0") on 203.0.113.0/24.
internet
ip -n "${prefix}internet" link add srv type bridge
ip -n "${prefix}internet" addr add 198.51.100.254/24 dev srv
ip -n "${prefix}internet" link set srv up

# server NAME ADDRESS...: a host on the servers' switch.
server() {
  local name=$1 address
  shift
  add_ns "$name"
  ip -n "$prefix$name" link add eth0 type veth peer name "$name" netns "${prefix}internet"
  ip -n "${prefix}internet" link set dev "$name" master srv up
  for address in "$@"; do ip -n "$prefix$name" addr add "$address/24" dev eth0; done
  ip -n "$prefix$name" link set eth0 up
  ip -n "$prefix$name" route add default via 198.51.100.254
}

# router NAME WAN-ADDRESS LAN-SUBNET-NUMBER HOST:PUBLIC...: a NAT router with
# WAN port "wan" on the internet's switch and LAN bridge "lan" with
# 10.0.N.1/24. Traffic of the host 10.0.N.HOST leaves from the public address
# PUBLIC, which the router holds besides its own. The mapping is Linux's
# default, as a home router's: the source port kept where it can be, one
# mapping for all destinations.
router() {
  local name=$1 wan_ip=$2 subnet=$3 entry public snat=""
  shift 3
  router_wan "$name" "$wan_ip"
  for entry in "$@"; do
    public=${entry#*:}
    ip -n "$prefix$name" addr add "$public/32" dev wan 2>/dev/null || true  # shared by hosts
    snat+="oifname \"wan\" ip saddr 10.0.$subnet.${entry%%:*} snat to $public"$'\n'
  done
  router_lan "$name" "$subnet"
  # Unsolicited traffic from the WAN side is dropped, as real routers do.
  in_ns "$name" nft -f - <<RULES
table ip nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    $snat
    oifname "wan" masquerade
  }
}
$wan_filter
RULES
}

# host NAME ROUTER LAN-SUBNET-NUMBER HOST-NUMBER: the host 10.0.N.HOST behind
# ROUTER, which resolves names through the DNS server alone.
host() {
  local name=$1
  lan_host "$@"
  mkdir -p "/etc/netns/$prefix$name"
  echo "nameserver $dns_ip" >"/etc/netns/$prefix$name/resolv.conf"
  echo "hosts: files dns" >"/etc/netns/$prefix$name/nsswitch.conf"
  echo "127.0.0.1 localhost" >"/etc/netns/$prefix$name/hosts"
}

# Peers: declared port and public address. w shares a2's public address, so
# one public address holds two peers; c starts later, on a host behind nat2.
declare -A port=([a1]=4001 [a2]=4002 [a3]=4003 [w]=4004 [b1]=4011 [b2]=4012 [b3]=4013 [c]=4021)
declare -A public=([a1]=${nat1_public[0]} [a2]=${nat1_public[1]} [a3]=${nat1_public[2]}
  [w]=${nat1_public[1]} [b1]=${nat2_public[0]} [b2]=${nat2_public[1]} [b3]=${nat2_public[2]})

# nat_of NAME: the router that peer NAME is behind.
nat_of() {
  if [[ " ${nat1_public[*]} " == *" ${public[$1]} "* ]]; then echo nat1; else echo nat2; fi
}
readonly first_peers=(a1 a2 a3 w b1 b2 b3)

server relay1 198.51.100.1
server relay2 198.51.100.2
server relay3 198.51.100.3
server stun "$stun_ip" "$stun_other_ip"
server dns "$dns_ip"
router nat1 203.0.113.1 1 "2:${public[a1]}" "3:${public[a2]}" "4:${public[a3]}" "5:${public[w]}"
router nat2 203.0.113.2 2 "2:${public[b1]}" "3:${public[b2]}" "4:${public[b3]}"
host a1 nat1 1 2
host a2 nat1 1 3
host a3 nat1 1 4
host w nat1 1 5
host b1 nat2 2 2
host b2 nat2 2 3
host b3 nat2 2 4

# wait_for FILE TEXT DEADLINE [COUNT]: until COUNT (1) lines of FILE contain
# TEXT; false once the shell's clock, $SECONDS, reaches DEADLINE. Waits that
# run one after another share a deadline, so that their bound is the bound of
# all.
wait_for() {
  local file=$1 text=$2 deadline=$3 count=${4:-1} seen
  until seen=$(grep -cF -- "$text" "$file" 2>/dev/null || true) && ((${seen:-0} >= count)); do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

# wait_for_udp NAME PORT DEADLINE: until a socket on host NAME listens on PORT.
wait_for_udp() {
  local deadline=$3
  until [[ -n $(in_ns "$1" ss -Hlun "sport = :$2") ]]; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

failures=0
checked=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# report: everything every program wrote, then the exit status.
report() {
  local file
  for file in "$work"/*.out "$work"/*.err; do
    echo "--- ${file##*/}"
    cat "$file"
  done
  exit 1
}

# Each program is started by `ip netns exec` itself, which becomes it, so
# that the pid is the program's.
declare -A relay_pid
for n in 1 2 3; do
  KESTRUM_LOG=info ip netns exec "${prefix}relay$n" "$relay_bin" >/dev/null \
    2>"$work/relay$n.err" </dev/null &
  pids+=($!)
  relay_pid[${relays[n - 1]}]=$!
done
ip netns exec "${prefix}stun" "$stund_bin" -h "$stun_ip" -a "$stun_other_ip" \
  >"$work/stund.out" 2>"$work/stund.err" </dev/null &
pids+=($!)
srv_records=() && for n in 1 2 3; do
  srv_records+=("--host-record=relay$n.test,198.51.100.$n"
    "--srv-host=_kestrum._udp.relays.test,relay$n.test,14763")
done
ip netns exec "${prefix}dns" dnsmasq --keep-in-foreground --conf-file=/dev/null \
  --pid-file="$work/dnsmasq.pid" --log-facility=- --log-queries --no-resolv --no-hosts \
  --bind-interfaces --listen-address="$dns_ip" --local=/test/ \
  --host-record="stun.test,$stun_ip" "${srv_records[@]}" \
  >/dev/null 2>"$work/dnsmasq.err" </dev/null &
pids+=($!)
deadline=$((SECONDS + 5))
for n in 1 2 3; do
  wait_for "$work/relay$n.err" "Listening on port 14763" $deadline ||
    { fail "relay $n did not start" && report; }
done
wait_for_udp stun 3478 $deadline || { fail "stund did not start" && report; }
wait_for "$work/dnsmasq.err" "started, version" $deadline ||
  { fail "dnsmasq did not start" && report; }

# peer NAME HOST [ARGS...]: starts kestrum-peer NAME on HOST, declaring its port.
peer() {
  local name=$1 host=$2 relay_args=("${by_address[@]}")
  shift 2
  [[ $relay_naming == srv && $(nat_of "$name") == nat1 ]] && relay_args=("${by_name[@]}")
  ip netns exec "$prefix$host" "$peer_bin" "${relay_args[@]}" --stun stun.test \
    --port "${port[$name]}" --message "hello from $name" "$@" \
    >"$work/$name.out" 2>"$work/$name.err" </dev/null &
  pids+=($!)
}

# discovered NAME: the public address:port that peer NAME printed.
discovered() {
  sed -n 's/^public address //p' "$work/$1.out" | head -n 1
}

# expect NAME REGEX...: each REGEX matches a whole line of the peer's output.
expect() {
  local name=$1 pattern
  shift
  for pattern in "$@"; do
    grep -qE -- "^$pattern$" "$work/$name.out" ||
      fail "peer $name printed no line matching: $pattern"
  done
}

# connected NAME OTHER: peer NAME was introduced to OTHER at its public address
# and declared port, connected to its discovered address and got its message.
connected() {
  local at=${public[$2]//./\\.}
  local nat=${discovered_port[$2]}
  expect "$1" "introduced to $at:${port[$2]} \(nat=$nat\)" "connected to $at:$nat" \
    "message from $at:$nat: hello from $2"
}

# outcome TEXT...: states TEXT when the checks since the last outcome passed.
outcome() {
  ((failures > checked)) || echo "$*"
  checked=$failures
}

# since START: the seconds from START, an $EPOCHREALTIME, to now, to 0.1 s.
since() {
  awk -v start="$1" -v now="$EPOCHREALTIME" 'BEGIN { printf "%.1f", now - start }'
}

# Phase 1. The waiting peers first, so that their requesters find them.
for relay in "${relays[@]}"; do
  homed=false
  for name in "${first_peers[@]}"; do
    [[ $(home "${public[$name]}") == "$relay" ]] && homed=true
  done
  $homed || fail "relay $relay is no peer's home: the public addresses no longer spread"
done
peer a1 a1
peer a2 a2
peer a3 a3
peer w w
deadline=$((SECONDS + 10))
for name in a1 a2 a3 w; do
  wait_for "$work/$name.out" "registered with relay" $deadline || true
done
declare -A discovered_port
for name in a1 a2 a3 w; do
  discovered_port[$name]=$(discovered "$name" | sed 's/.*://')
  [[ -n ${discovered_port[$name]} ]] || fail "peer $name printed no public address"
done
((failures == 0)) || report  # without them, no one knows what to connect to
# Each requester's home differs from its target's: the request goes elsewhere.
declare -A target=([b1]=a2 [b2]=a3 [b3]=a1)
for name in b1 b2 b3; do
  peer "$name" "$name" --connect "$(discovered "${target[$name]}")"
done
deadline=$((SECONDS + 15))
for name in b1 b2 b3; do
  wait_for "$work/$name.out" "registered with relay" $deadline || true
done
for name in a1 a2 a3 b1 b2 b3; do
  wait_for "$work/$name.out" "message from" $deadline || true
done
for name in b1 b2 b3; do
  discovered_port[$name]=$(discovered "$name" | sed 's/.*://')
done

for name in "${first_peers[@]}"; do
  head -n 1 "$work/$name.out" | grep -qE "^public address ${public[$name]//./\\.}:[0-9]+$" ||
    fail "peer $name did not first print its public address ${public[$name]}"
  expect "$name" "registered with relay $(home "${public[$name]}") from port ${port[$name]}"
done
if [[ $relay_naming == srv ]]; then
  grep -qF "query[SRV] _kestrum._udp.relays.test from" "$work/dnsmasq.err" ||
    fail "no peer looked up the SRV records of relays.test"
fi
outcome "every peer learnt its public address and registered at its home relay"
for name in b1 b2 b3; do
  connected "$name" "${target[$name]}"
  connected "${target[$name]}" "$name"
done
outcome "peers across the NATs connected through the target's home and exchanged messages"

# mapping NAME: the line a relay writes when peer NAME first reaches it.
mapping() {
  echo "setting mapping: ${public[$1]}:${port[$1]} (nat=${discovered_port[$1]})"
}
for n in 1 2 3; do
  relay=${relays[n - 1]}
  for name in "${first_peers[@]}"; do
    [[ $(home "${public[$name]}") == "$relay" ]] && mapping "$name"
  done >"$work/share$n.expected"
  for name in b1 b2 b3; do
    [[ $(home "${public[${target[$name]}]}") == "$relay" ]] && mapping "$name"
  done >>"$work/share$n.expected"
  sort -u -o "$work/share$n.expected" "$work/share$n.expected"
  grep -o 'setting mapping.*' "$work/relay$n.err" | sort >"$work/share$n.seen" || true
  diff -u "$work/share$n.expected" "$work/share$n.seen" >"$work/share$n.diff" ||
    fail "relay $relay did not see exactly its share:"$'\n'"$(cat "$work/share$n.diff")"
done
outcome "each relay saw exactly its own peers and those who asked it for one of them"

# Phase 2: the home of w, which waits for a connection still, stops.
readonly stopped=$(home "${public[w]}") next=$(second "${public[w]}")
# c's own home is neither, so that only its request can bring it to w's next.
for name in b1 b2 b3; do
  [[ $(home "${public[$name]}") != "$stopped" && $(home "${public[$name]}") != "$next" ]] &&
    c_host=$name
done
public[c]=${public[$c_host]}
moved=() stayed=()
for name in "${first_peers[@]}"; do
  if [[ $(home "${public[$name]}") == "$stopped" ]]; then
    moved+=("$name")
  else
    stayed+=("$name")
  fi
done
for n in 1 2 3; do
  cp "$work/relay$n.err" "$work/relay$n.before"
done
kill "${relay_pid[$stopped]}"
wait "${relay_pid[$stopped]}" 2>/dev/null || true
stopped_at=$EPOCHREALTIME
# The peers of the stopped relay notice at their next refresh, within 5 s, and
# give it 3 s to answer before they move on.
deadline=$((SECONDS + 15))
for name in "${moved[@]}"; do
  wait_for "$work/$name.out" "registered with relay $(second "${public[$name]}")" $deadline || true
done
for name in "${moved[@]}"; do
  expect "$name" "no answer from relay $stopped within 3 seconds" \
    "registered with relay $(second "${public[$name]}") from port ${port[$name]}"
done
for name in "${stayed[@]}"; do
  ! grep -q "^no answer from relay" "$work/$name.out" || fail "peer $name lost its home relay"
  (($(grep -c "^registered with relay" "$work/$name.out") == 1)) || fail "peer $name moved"
done
outcome "the stopped relay's peers moved to their next relay within 15 s" \
  "($(since "$stopped_at") s); the others stayed"

# c names w by its declared port, as the b peers named theirs by the
# discovered one. Its first request goes to the stopped relay, the next, 2 s
# later, to w's next.
peer c "$c_host" --connect "${public[w]}:${port[w]}"
started_at=$EPOCHREALTIME
deadline=$((SECONDS + 20))
for name in c w; do
  wait_for "$work/$name.out" "message from" $deadline || true
done
discovered_port[c]=$(discovered c | sed 's/.*://')
expect c "registered with relay $(home "${public[c]}") from port ${port[c]}"
connected c w
connected w c
n=${next%:*} && n=${n##*.}  # relayN has the address 198.51.100.N
grep -qF -- "$(mapping c)" <(diff "$work/relay$n.before" "$work/relay$n.err") ||
  fail "c's request did not reach w's next relay $next"
outcome "a new peer connected to a moved one through its next relay within 20 s" \
  "($(since "$started_at") s)"

# Phase 3: the stopped relay starts again, empty. Its peers, probing it with
# every refresh while away, come back within one refresh; it learns only them.
n=${stopped%:*} && n=${n##*.}
KESTRUM_LOG=info ip netns exec "${prefix}relay$n" "$relay_bin" >/dev/null \
  2>"$work/relay$n.again.err" </dev/null &
pids+=($!)
wait_for "$work/relay$n.again.err" "Listening on port 14763" $((SECONDS + 5)) ||
  { fail "relay $n did not start again" && report; }
restarted_at=$EPOCHREALTIME
deadline=$((SECONDS + 10))
for name in "${moved[@]}"; do
  wait_for "$work/$name.out" "registered with relay $stopped" $deadline 2 || true
done
for name in "${moved[@]}"; do
  grep "^registered with relay" "$work/$name.out" | tail -n 1 |
    grep -qxF "registered with relay $stopped from port ${port[$name]}" ||
    fail "peer $name did not come back to $stopped"
done
for name in "${moved[@]}"; do mapping "$name"; done | sort >"$work/share$n.again.expected"
grep -o 'setting mapping.*' "$work/relay$n.again.err" | sort >"$work/share$n.again.seen" || true
diff -u "$work/share$n.again.expected" "$work/share$n.again.seen" >"$work/share$n.again.diff" ||
  fail "relay $stopped, started again, did not see exactly its own peers:"$'\n'"$(
    cat "$work/share$n.again.diff")"
outcome "the relay started again and its peers came back within 10 s ($(since "$restarted_at") s)"

((failures == 0)) || report
