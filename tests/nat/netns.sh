# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The kestrum authors
# What the NAT tests share: the checks that skip them (exit 77) where they
# cannot run, the namespaces and programs they make and remove at the end,
# also on failure, the internet router and the filter of every NAT router.
# Sourced after `prefix` (the namespaces' name prefix, unique per run) and
# `internet_ip` are set; it sets `work`, a scratch directory, and appends to
# `namespaces` and `pids`.

skip() {
  echo "skipped: $*"
  exit 77
}
[[ $(id -u) == 0 ]] || skip "creating network namespaces needs root"
command -v ip >/dev/null || skip "ip (iproute2) is not installed"
command -v nft >/dev/null || skip "nft (nftables) is not installed"

work=$(mktemp -d)
namespaces=()
pids=()
# ip netns exec mounts /etc/netns/NAME/* over /etc/*: a host's resolver set-up.
netns_etc_existed=false
[[ -d /etc/netns ]] && netns_etc_existed=true
cleanup() {
  local pid ns running
  # Only those still running: the pid of one that has ended may be another's.
  running=" $(jobs -pr | tr '\n' ' ')"
  for pid in "${pids[@]}"; do
    [[ $running != *" $pid "* ]] || kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "${namespaces[@]}"; do
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
  $netns_etc_existed || rmdir /etc/netns 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT PIPE TERM

in_ns() {
  local name=$1
  shift
  ip netns exec "$prefix$name" "$@"
}

# set_sysctl NAME KEY=VALUE...: sets the namespace's own kernel settings, given
# as paths below /proc/sys.
set_sysctl() {
  local name=$1 setting
  shift
  for setting in "$@"; do
    in_ns "$name" sh -c "echo ${setting#*=} >/proc/sys/${setting%%=*}"
  done
}

add_ns() {
  ip netns add "$prefix$1"
  namespaces+=("$prefix$1")
  ip -n "$prefix$1" link set lo up
}

# internet: the router "internet", forwarding, with a switch (bridge "br0")
# for the NAT routers' WAN ports on 203.0.113.0/24 at `internet_ip`. Skips
# where the kernel has no network namespaces or no nftables.
internet() {
  if ! ip netns add "${prefix}internet" 2>"$work/netns.err"; then
    skip "no network namespace support: $(cat "$work/netns.err")"
  fi
  namespaces+=("${prefix}internet")
  ip -n "${prefix}internet" link set lo up
  if ! in_ns internet nft add table ip probe 2>"$work/nft.err"; then
    skip "no nftables support in the kernel: $(cat "$work/nft.err")"
  fi
  in_ns internet nft delete table ip probe
  set_sysctl internet net/ipv4/ip_forward=1
  ip -n "${prefix}internet" link add br0 type bridge
  ip -n "${prefix}internet" addr add "$internet_ip/24" dev br0
  ip -n "${prefix}internet" link set br0 up
}

# add_address6 NAME ADDRESS/LENGTH DEVICE: an IPv6 address on DEVICE of
# namespace NAME, usable at once (no duplicate address detection: every
# address here is the namespaces' own).
add_address6() {
  ip -n "$prefix$1" -6 addr add "$2" dev "$3" nodad
}

# internet6: IPv6 for the internet's router: forwarding, and `internet6_ip`
# (2001:db8::fe) on its switch, 2001:db8::/64 for the IPv6 routers' WAN ports.
# After internet; skips where the kernel has no IPv6.
internet6() {
  [[ -d /proc/sys/net/ipv6 ]] || skip "the kernel has no IPv6"
  internet6_ip=2001:db8::fe
  set_sysctl internet net/ipv6/conf/all/forwarding=1
  # Neighbour discovery's multicast reaches every port, with no querier.
  ip -n "${prefix}internet" link set br0 type bridge mcast_snooping 0
  add_address6 internet "$internet6_ip/64" br0 2>"$work/ipv6.err" ||
    skip "no IPv6 in the namespaces: $(cat "$work/ipv6.err")"
}

# lan_link NAME ROUTER: the host NAME's namespace with its port "eth0" on
# ROUTER's LAN bridge "lan", not up yet.
lan_link() {
  local name=$1 router=$2
  add_ns "$name"
  ip -n "$prefix$name" link add eth0 type veth peer name "$name" netns "$prefix$router"
  ip -n "$prefix$router" link set dev "$name" master lan up
}

# lan_host NAME ROUTER LAN-SUBNET-NUMBER HOST-NUMBER: the host 10.0.N.HOST
# behind ROUTER, on its LAN bridge "lan".
lan_host() {
  local name=$1 router=$2 subnet=$3 number=$4
  lan_link "$name" "$router"
  ip -n "$prefix$name" addr add "10.0.$subnet.$number/24" dev eth0
  ip -n "$prefix$name" link set eth0 up
  ip -n "$prefix$name" route add default via "10.0.$subnet.1"
}

# lan_host6 NAME ROUTER SITE-NUMBER HOST-NUMBER: the host 2001:db8:N::HOST,
# with no IPv4 address, behind the IPv6 router ROUTER (firewall_router), on
# its LAN bridge "lan".
lan_host6() {
  local name=$1 router=$2 site=$3 number=$4
  lan_link "$name" "$router"
  add_address6 "$name" "2001:db8:$site::$number/64" eth0
  ip -n "$prefix$name" link set eth0 up
  ip -n "$prefix$name" -6 route add default via "2001:db8:$site::1"
}

# relay_host ADDRESS...: the host "relay" on 198.51.100.0/24 with each
# ADDRESS, behind the internet's router at 198.51.100.254. An IPv6 ADDRESS
# (after internet6) is on 2001:db8:100::/64, behind the router at
# 2001:db8:100::fe.
relay_host() {
  add_ns relay
  ip -n "${prefix}relay" link add eth0 type veth peer name relay netns "${prefix}internet"
  local address ipv6=false
  for address in "$@"; do
    if [[ $address == *:* ]]; then
      add_address6 relay "$address/64" eth0
      ipv6=true
    else
      ip -n "${prefix}relay" addr add "$address/24" dev eth0
    fi
  done
  ip -n "${prefix}relay" link set eth0 up
  ip -n "${prefix}relay" route add default via 198.51.100.254
  ip -n "${prefix}internet" addr add 198.51.100.254/24 dev relay
  if $ipv6; then
    ip -n "${prefix}relay" -6 route add default via 2001:db8:100::fe
    add_address6 internet 2001:db8:100::fe/64 relay
  fi
  ip -n "${prefix}internet" link set dev relay up
}

# router_wan NAME WAN-ADDRESS: a router's namespace with WAN port "wan" on the
# internet's switch at WAN-ADDRESS/24 (an IPv6 one at /64), not up yet (more
# addresses may follow).
router_wan() {
  local name=$1 wan_ip=$2
  add_ns "$name"
  ip -n "$prefix$name" link add wan type veth peer name "$name" netns "${prefix}internet"
  ip -n "${prefix}internet" link set dev "$name" master br0 up
  if [[ $wan_ip == *:* ]]; then
    add_address6 "$name" "$wan_ip/64" wan
  else
    ip -n "$prefix$name" addr add "$wan_ip/24" dev wan
  fi
}

# router_lan NAME LAN-SUBNET-NUMBER: brings the WAN port up with the default
# route, and adds the LAN bridge "lan" with 10.0.N.1/24, forwarding between
# them without redirects.
router_lan() {
  local name=$1 subnet=$2
  ip -n "$prefix$name" link set wan up
  ip -n "$prefix$name" route add default via "$internet_ip"
  ip -n "$prefix$name" link add lan type bridge
  ip -n "$prefix$name" addr add "10.0.$subnet.1/24" dev lan
  ip -n "$prefix$name" link set lan up
  set_sysctl "$name" net/ipv4/ip_forward=1 net/ipv4/conf/all/send_redirects=0 \
    net/ipv4/conf/lan/send_redirects=0
}

# router NAME WAN-ADDRESS LAN-SUBNET-NUMBER [MAPPING [HAIRPIN-PORT:HOST ...]]
# A NAT router: WAN port "wan" on the internet's switch, LAN bridge "lan" with
# 10.0.N.1/24. MAPPING "kept" is masquerade as Linux does it by default: the
# source port is kept where it can be, one mapping for all destinations
# (the default).
# "random" maps every new flow to a fresh random port. HAIRPIN entries forward
# the public address's PORT, for traffic from the LAN, to the host 10.0.N.HOST
# and let that host see the public address as the source.
router() {
  local name=$1 wan_ip=$2 subnet=$3 mapping=${4:-kept}
  shift $(($# < 4 ? $# : 4))
  router_wan "$name" "$wan_ip"
  router_lan "$name" "$subnet"

  local masquerade=masquerade hairpin_in="" hairpin_out="" entry
  [[ $mapping == random ]] && masquerade="masquerade random,fully-random"
  for entry in "$@"; do
    hairpin_in+="iifname \"lan\" ip daddr $wan_ip udp dport ${entry%%:*} dnat to 10.0.$subnet.${entry##*:}"$'\n'
    hairpin_out="oifname \"lan\" ct status dnat snat to $wan_ip"
  done
  # Without the input filter, an early punch from the far peer would be
  # accepted as traffic to the router itself; conntrack would confirm it, and
  # the router's own later mapping towards that peer would clash with it and
  # move to another port. Real routers drop such traffic; so does this one.
  in_ns "$name" nft -f - <<RULES
table ip nat {
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    $hairpin_in
  }
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" $masquerade
    $hairpin_out
  }
}
$wan_filter
RULES
}

# firewall_router NAME WAN-ADDRESS SITE-NUMBER: an IPv6 router with no NAT, as
# home routers and carriers give IPv6: WAN port "wan" on the internet's switch
# at WAN-ADDRESS (in 2001:db8::/64, after internet6), LAN bridge "lan" with
# 2001:db8:N::1/64, which the internet routes through WAN-ADDRESS, forwarding
# between them, and a stateful firewall (firewall6_filter). No IPv4.
firewall_router() {
  local name=$1 wan_ip=$2 site=$3
  router_wan "$name" "$wan_ip"
  ip -n "$prefix$name" link set wan up
  ip -n "$prefix$name" -6 route add default via "$internet6_ip"
  ip -n "$prefix$name" link add lan type bridge mcast_snooping 0
  add_address6 "$name" "2001:db8:$site::1/64" lan
  ip -n "$prefix$name" link set lan up
  set_sysctl "$name" net/ipv6/conf/all/forwarding=1
  ip -n "${prefix}internet" -6 route add "2001:db8:$site::/64" via "$wan_ip"
  in_ns "$name" nft -f - <<<"$firewall6_filter"
}

# wait_for FILE TEXT SECONDS: until FILE contains TEXT; false after SECONDS.
wait_for() {
  local file=$1 text=$2 deadline=$((SECONDS + $3))
  until grep -qF -- "$text" "$file" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

# start_relay: kestrum ($relay_bin) on the host "relay", its log in
# $work/relay.err; the test fails when it does not start listening within 5 s.
start_relay() {
  # Started by `ip netns exec` itself, which becomes the program, so that the
  # pid is the program's.
  ip netns exec "${prefix}relay" "$relay_bin" >/dev/null 2>"$work/relay.err" </dev/null &
  pids+=($!)
  wait_for "$work/relay.err" "Listening on port 14763" 5 || {
    cat "$work/relay.err"
    echo "FAIL: the relay did not start"
    exit 1
  }
}

failures=0
checked=0
# expect NAME REGEX...: each REGEX matches a whole line of the peer's output.
expect() {
  local name=$1 pattern
  shift
  for pattern in "$@"; do
    if ! grep -qE -- "^$pattern$" "$work/$name.out"; then
      echo "FAIL: peer $name printed no line matching: $pattern"
      failures=$((failures + 1))
    fi
  done
}

# show_logs NAME...: the output of the peers NAME... and the relay's log, for
# a run that failed.
show_logs() {
  local name
  for name in "$@"; do
    echo "--- peer $name (stdout, then stderr)"
    cat "$work/$name.out" "$work/$name.err"
  done
  echo "--- relay"
  cat "$work/relay.err"
}

# outcome TEXT: states TEXT when the checks since the last outcome passed.
outcome() {
  ((failures > checked)) || echo "$1"
  checked=$failures
}

# Every NAT router's filter: unsolicited traffic from the WAN side is dropped,
# as real routers do.
readonly wan_filter='table inet filter {
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "wan" ct state established,related accept
    iifname "wan" drop
  }
  chain forward {
    type filter hook forward priority filter; policy accept;
    iifname "wan" ct state established,related accept
    iifname "wan" drop
  }
}'

# The IPv6 routers' filter: a stateful firewall. From the WAN side only
# replies and what belongs to them (ICMPv6 errors) pass, and neighbour
# discovery, which conntrack leaves untracked; from the LAN everything goes
# out.
readonly firewall6_filter='table ip6 filter {
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "wan" ct state established,related accept
    iifname "wan" icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } accept
    iifname "wan" drop
  }
  chain forward {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "lan" oifname "wan" accept
  }
}'

# turn_host ADDRESS...: the host "turn" on 192.0.2.0/24 with each ADDRESS,
# behind the internet's router at 192.0.2.254.
turn_host() {
  add_ns turn
  ip -n "${prefix}turn" link add eth0 type veth peer name turn netns "${prefix}internet"
  local address
  for address in "$@"; do ip -n "${prefix}turn" addr add "$address/24" dev eth0; done
  ip -n "${prefix}turn" link set eth0 up
  ip -n "${prefix}turn" route add default via 192.0.2.254
  ip -n "${prefix}internet" addr add 192.0.2.254/24 dev turn
  ip -n "${prefix}internet" link set dev turn up
}

# stun_answers HOST IP:PORT...: true when each IP:PORT answers a STUN Binding
# request sent from host HOST within a second.
stun_answers() {
  local host=$1
  shift
  in_ns "$host" python3 - "$@" <<'PYTHON'
import os, socket, struct, sys
for target in sys.argv[1:]:
    ip, port = target.rsplit(":", 1)
    transaction = os.urandom(12)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(1)
        s.sendto(struct.pack("!HHI", 0x0001, 0, 0x2112A442) + transaction, (ip, int(port)))
        try:
            answer = s.recv(1500)
        except OSError:
            sys.exit(1)
        if answer[:2] != b"\x01\x01" or answer[8:20] != transaction:
            sys.exit(1)
PYTHON
}

# start_turn HOST ADDRESS SECOND-ADDRESS: coturn ($turn_bin) on host HOST,
# listening on UDP port 3478 of both addresses and relaying from ADDRESS, with
# long-term credentials made for this run: the user $turn_user in the realm
# $turn_realm, the password in the file $turn_password_file. No TCP, TLS,
# DTLS or CLI; its configuration, database, log (turnserver.log) and pid file
# are in the work directory. The test fails when both addresses do not answer
# a STUN Binding request within 5 s.
start_turn() {
  local host=$1 address=$2 second=$3 deadline=$((SECONDS + 5))
  turn_realm=kestrum.test
  turn_user="peer-$RANDOM$RANDOM"
  turn_password_file=$work/turn-password
  (umask 077 && od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$turn_password_file")
  (umask 077 && cat >"$work/turnserver.conf") <<CONF
listening-port=3478
listening-ip=$address
listening-ip=$second
relay-ip=$address
min-port=49152
max-port=65535
no-tcp
no-tls
no-dtls
no-tcp-relay
no-cli
lt-cred-mech
fingerprint
realm=$turn_realm
user=$turn_user:$(cat "$turn_password_file")
userdb=$work/turndb
pidfile=$work/turnserver.pid
log-file=$work/turnserver.log
simple-log
no-stdout-log
relay-threads=1
verbose
CONF
  # Started by `ip netns exec` itself, which becomes the program, so that the
  # pid is the program's; -c and nothing else, so no file elsewhere is read.
  ip netns exec "$prefix$host" "$turn_bin" -c "$work/turnserver.conf" \
    >"$work/turnserver.out" 2>&1 </dev/null &
  pids+=($!)
  until stun_answers "$host" "$address:3478" "$second:3478"; do
    ((SECONDS < deadline)) || {
      cat "$work/turnserver.out" "$work/turnserver.log" 2>/dev/null
      echo "FAIL: the TURN server did not start"
      exit 1
    }
    sleep 0.1
  done
}
