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

# lan_host NAME ROUTER LAN-SUBNET-NUMBER HOST-NUMBER: the host 10.0.N.HOST
# behind ROUTER, on its LAN bridge "lan".
lan_host() {
  local name=$1 router=$2 subnet=$3 number=$4
  add_ns "$name"
  ip -n "$prefix$name" link add eth0 type veth peer name "$name" netns "$prefix$router"
  ip -n "$prefix$router" link set dev "$name" master lan up
  ip -n "$prefix$name" addr add "10.0.$subnet.$number/24" dev eth0
  ip -n "$prefix$name" link set eth0 up
  ip -n "$prefix$name" route add default via "10.0.$subnet.1"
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
