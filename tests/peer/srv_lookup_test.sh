#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The kestrum authors
# lookup_relays against a real DNS server: Debian's dnsmasq, serving SRV
# records on 127.0.0.1 inside a network namespace of this test's own, whose
# /etc/netns/NAME/resolv.conf (and nsswitch.conf and hosts) `ip netns exec`
# mounts over the machine's, so that no query ever leaves the namespace.
# Checks the set, in order, for records with and without addresses in the
# additional section, or with those of one family only, for targets with several addresses, of either family or
# both, and for a set too large for a UDP answer; and the one-line errors. Everything created is
# removed at the end, also on failure. Exits 77 (skipped) where it cannot run.
#
# With KESTRUM_PEER, also how kestrum-peer resolves relay and STUN host names
# there, to both families, by the errors it stops with before it sends
# anything.
#
# Usage: srv_lookup_test.sh KESTRUM_LOOKUP_RELAYS [KESTRUM_PEER]
set -euo pipefail

readonly lookup_bin=$1
readonly peer_bin=${2:-}
readonly ns="ksrv-$$-$RANDOM"

skip() {
  echo "skipped: $*"
  exit 77
}
[[ $(id -u) == 0 ]] || skip "creating network namespaces needs root"
command -v ip >/dev/null || skip "ip (iproute2) is not installed"
dnsmasq=$(command -v dnsmasq || echo /usr/sbin/dnsmasq)
[[ -x $dnsmasq ]] || skip "dnsmasq (dnsmasq-base) is not installed"

work=$(mktemp -d)
dnsmasq_pid=
ns_made=
netns_etc_existed=false
[[ -d /etc/netns ]] && netns_etc_existed=true
cleanup() {
  if [[ -n $dnsmasq_pid ]]; then
    # Only while it runs: the pid of one that has ended may be another's.
    [[ " $(jobs -pr | tr '\n' ' ')" != *" $dnsmasq_pid "* ]] || kill "$dnsmasq_pid" 2>/dev/null || true
    wait "$dnsmasq_pid" 2>/dev/null || true
  fi
  if [[ -n $ns_made ]]; then
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  fi
  $netns_etc_existed || rmdir /etc/netns 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT PIPE TERM

if ! ip netns add "$ns" 2>"$work/netns.err"; then
  skip "no network namespace support: $(cat "$work/netns.err")"
fi
ns_made=1
ip -n "$ns" link set lo up
mkdir -p "/etc/netns/$ns"
printf 'nameserver 127.0.0.1\noptions timeout:2 attempts:1\n' >"/etc/netns/$ns/resolv.conf"
printf 'hosts: files dns\n' >"/etc/netns/$ns/nsswitch.conf"
# The other family of half.test's targets, which dnsmasq (--no-hosts) does
# not serve: only getaddrinfo finds it, as when a server's additional section
# lacks a record it has. With the final '.', as the lookup asks for them.
printf '127.0.0.1 localhost\n2001:db8::41 a4.half.test.\n192.0.2.42 a6.half.test.\n' \
  >"/etc/netns/$ns/hosts"

# relays.test: addresses in the additional section for relay1 and relay2 (two
# of them), none for relay3, which getaddrinfo finds (two again); relay1 twice.
# big.test: 40 relays, about 2 KB of answer, more than the 512 bytes of a UDP
# answer without EDNS: the resolver gets it over TCP after a truncated one.
# most.test: 64 relays, the most a set may have; over.test: one more.
{
  echo "local=/test/"
  echo "srv-host=_kestrum._udp.relays.test,relay2.relays.test,14763,10,5"
  echo "srv-host=_kestrum._udp.relays.test,relay1.relays.test,14764,20,0"
  echo "srv-host=_kestrum._udp.relays.test,relay1.relays.test,14764,30,0"
  echo "srv-host=_kestrum._udp.relays.test,relay3.relays.test,14763"
  echo "host-record=relay1.relays.test,192.0.2.11"
  echo "host-record=relay2.relays.test,192.0.2.22"
  echo "host-record=relay2.relays.test,192.0.2.2"
  echo "address=/relay3.relays.test/192.0.2.33"
  echo "address=/relay3.relays.test/192.0.2.34"
  echo "srv-host=_kestrum._udp.bare.test,relay9.bare.test,4000"
  echo "srv-host=_kestrum._udp.none.test"
  # dual.test: relays of both families, from the additional section (both,
  # with two IPv6 addresses, and v6) and from getaddrinfo (resolved).
  echo "srv-host=_kestrum._udp.dual.test,both.dual.test,14763"
  echo "srv-host=_kestrum._udp.dual.test,v6.dual.test,14764"
  echo "srv-host=_kestrum._udp.dual.test,resolved.dual.test,14765"
  echo "host-record=both.dual.test,192.0.2.31,2001:db8::31"
  echo "host-record=both.dual.test,2001:db8::3"
  echo "host-record=v6.dual.test,2001:db8::32"
  echo "address=/resolved.dual.test/192.0.2.35"
  echo "address=/resolved.dual.test/2001:db8::35"
  echo "address=/resolved4.dual.test/192.0.2.36"
  # half.test: dual-stack targets whose additional section has one family
  # only, A for a4 and AAAA for a6; the other is in the hosts file.
  echo "srv-host=_kestrum._udp.half.test,a4.half.test,14763"
  echo "srv-host=_kestrum._udp.half.test,a6.half.test,14764"
  echo "host-record=a4.half.test,192.0.2.41"
  echo "host-record=a6.half.test,2001:db8::42"
  # dualover.test: 33 targets, 64 named, but 66 relays once resolved.
  for i in $(seq 1 33); do
    echo "srv-host=_kestrum._udp.dualover.test,r$i.dualover.test,14763"
    echo "host-record=r$i.dualover.test,10.0.2.$i,2001:db8::2:$i"
  done
  for i in $(seq 1 40); do
    echo "srv-host=_kestrum._udp.big.test,r$i.big.test,14763"
    echo "host-record=r$i.big.test,10.0.0.$i"
  done
  for i in $(seq 1 65); do
    ((i > 64)) || echo "srv-host=_kestrum._udp.most.test,r$i.most.test,14763"
    echo "srv-host=_kestrum._udp.over.test,r$i.most.test,14763"
    echo "host-record=r$i.most.test,10.0.1.$i"
  done
} >"$work/dnsmasq.conf"

ip netns exec "$ns" "$dnsmasq" --keep-in-foreground --conf-file="$work/dnsmasq.conf" --no-resolv \
  --no-hosts --listen-address=127.0.0.1 --bind-interfaces --user=root --pid-file= \
  --log-facility=- --log-queries 2>"$work/dnsmasq.log" &
dnsmasq_pid=$!
deadline=$((SECONDS + 5))
until grep -q "started" "$work/dnsmasq.log"; do
  ((SECONDS < deadline)) || { cat "$work/dnsmasq.log"; exit 1; }
  kill -0 "$dnsmasq_pid" 2>/dev/null || { cat "$work/dnsmasq.log"; exit 1; }
  sleep 0.05
done

status=0
# check NAME STATUS EXPECTED: the program's exit status and its output, the
# set on standard output or the error on standard error.
check() {
  local name=$1 want_status=$2 want=$3 got got_status=0
  got=$(ip netns exec "$ns" "$lookup_bin" "$name" 2>&1) || got_status=$?
  if [[ $got_status != "$want_status" || $got != "$want" ]]; then
    echo "FAIL: $name: status $got_status, wanted $want_status"
    diff <(echo "$want") <(echo "$got") || true
    status=1
  else
    echo "ok: $name"
  fi
}

relays=$'192.0.2.2:14763\n192.0.2.11:14764\n192.0.2.33:14763'
check relays.test 0 "$relays"
check RELAYS.Test. 0 "$relays"
check big.test 0 "$(for i in $(seq 1 40); do echo "10.0.0.$i:14763"; done)"
check most.test 0 "$(for i in $(seq 1 64); do echo "10.0.1.$i:14763"; done)"
check dual.test 0 "$(printf '%s\n' 192.0.2.31:14763 192.0.2.35:14765 '[2001:db8::3]:14763' \
  '[2001:db8::32]:14764' '[2001:db8::35]:14765')"
check half.test 0 "$(printf '%s\n' 192.0.2.41:14763 192.0.2.42:14764 '[2001:db8::41]:14763' \
  '[2001:db8::42]:14764')"
check dualover.test 1 "more than 64 relays in the SRV records for _kestrum._udp.dualover.test"
check over.test 1 "more than 64 relays in the SRV records for _kestrum._udp.over.test"
check bare.test 1 "cannot resolve relay9.bare.test: Name or service not known"
check none.test 1 "no relays in the SRV records for _kestrum._udp.none.test"
check nothing.test 1 "no SRV records for _kestrum._udp.nothing.test"
check elsewhere.example 1 "cannot look up _kestrum._udp.elsewhere.example: Host name lookup failure"
check "bad..name" 1 "not a DNS name: empty label"
check "bad\\046name" 1 "not a DNS name: bytes other than letters, digits, '-', '_' and '.'"

# check_peer EXPECTED ARG...: kestrum-peer's error, and its exit status 1.
check_peer() {
  local want=$1 got got_status=0
  shift
  got=$(ip netns exec "$ns" "$peer_bin" "$@" 2>&1 </dev/null) || got_status=$?
  if [[ $got_status != 1 || $got != "$want" ]]; then
    echo "FAIL: kestrum-peer $*: status $got_status, wanted 1"
    diff <(echo "$want") <(echo "$got") || true
    status=1
  else
    echo "ok: kestrum-peer $*"
  fi
}

if [[ -n $peer_bin ]]; then
  # both.dual.test has A and AAAA records, v6.dual.test an AAAA record only.
  check_peer "kestrum-peer: a set of 2 IPv4 relays needs --stun: the public address picks the relay" \
    --relay both.dual.test:1 --relay both.dual.test:2
  # A family whose set has no STUN server of its own is left out; the rest
  # runs, here up to the --connect target of the family left out.
  v6_target=(--connect '[2001:db8::7]:4002')
  check_peer "kestrum-peer: leaving out the 2 IPv6 relays: a set of 2 IPv6 relays needs --stun: the public address picks the relay
kestrum-peer: no IPv6 relay to ask for the peer [2001:db8::7]:4002" \
    --relay both.dual.test:1 --relay v6.dual.test:2 "${v6_target[@]}"
  check_peer "kestrum-peer: leaving out the 2 IPv6 relays: STUN server host 'resolved4.dual.test' has no IPv6 address, which a set of 2 IPv6 relays needs
kestrum-peer: no IPv6 relay to ask for the peer [2001:db8::7]:4002" \
    --relay both.dual.test:1 --relay v6.dual.test:2 --stun resolved4.dual.test "${v6_target[@]}"
  check_peer "kestrum-peer: leaving out the 2 IPv6 relays: STUN server host 'resolved4.dual.test' has no IPv6 address, which a set of 2 IPv6 relays needs
kestrum-peer: no IPv6 relay to ask for the peer [2001:db8::7]:4002" \
    --relay both.dual.test:1 --relay both.dual.test:2 --stun resolved4.dual.test "${v6_target[@]}"
  check_peer "kestrum-peer: STUN server host 'resolved4.dual.test' has no IPv6 address, which a set of 2 relays needs" \
    --relay v6.dual.test:1 --relay v6.dual.test:2 --stun resolved4.dual.test
  check_peer "kestrum-peer: no IPv4 relay to ask for the peer 192.0.2.1:4002" \
    --relay v6.dual.test:14763 --connect 192.0.2.1:4002
  check_peer "kestrum-peer: no IPv6 relay to ask for the peer [2001:db8::7]:4002" \
    --relay relay1.relays.test:14763 --connect '[2001:db8::7]:4002'
  # An SRV name: 2 IPv4 and 3 IPv6 relays.
  check_peer "kestrum-peer: a set of 2 IPv4 relays needs --stun: the public address picks the relay" \
    --relay dual.test
  check_peer "kestrum-peer: leaving out the 3 IPv6 relays: STUN server host 'resolved4.dual.test' has no IPv6 address, which a set of 3 IPv6 relays needs
kestrum-peer: no IPv6 relay to ask for the peer [2001:db8::7]:4002" \
    --relay dual.test --stun resolved4.dual.test "${v6_target[@]}"
fi

((status == 0)) || cat "$work/dnsmasq.log"
exit $status
