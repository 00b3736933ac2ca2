#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The kestrum authors
# The systemd unit passes `systemd-analyze verify`, also with the example
# drop-in, and its offline security assessment shows no more exposure than
# the relay was confined to.
# Usage: unit_test.sh UNIT BINARY MAN_PAGE DROP_IN
set -euo pipefail
unit=$1 binary=$2 man_page=$3 drop_in=$4

command -v systemd-analyze >/dev/null ||
  { echo "skipped: systemd-analyze is missing (Debian package systemd)"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# verify wants the program where ExecStart names it and the man page that
# Documentation= names; point both at the build.
sed "s|^ExecStart=[^ ]*|ExecStart=$binary|" "$unit" > "$work/kestrum.service"
mkdir -p "$work/man/man1"
cp "$man_page" "$work/man/man1/"

# verify reads the drop-ins beside the unit.
mkdir "$work/kestrum.service.d"
cp "$drop_in" "$work/kestrum.service.d/"
if ! MANPATH=$work/man systemd-analyze verify "$work/kestrum.service" > "$work/verify" 2>&1 ||
   [ -s "$work/verify" ]; then
  echo "systemd-analyze verify complains:"
  cat "$work/verify"
  exit 1
fi

# The relay tells systemd when it is ready and feeds a watchdog, which needs
# the notify socket's address family; it may listen on IPv6 too; its memory
# is capped to fit the registry's default bound.
for setting in 'Type=notify' 'WatchdogSec=' 'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' 'MemoryMax='; do
  grep -q "^$setting" "$unit" || { echo "the unit lacks $setting"; exit 1; }
done

# 11 is the exposure of 1.1 (of 10) that the unit has: 1.2 when it was
# written, then AF_UNIX for the notify socket (0.1) and PrivateMounts= (-0.2).
# What is left is the network access the relay needs. Any loosening fails.
# The unit is assessed alone, without the drop-in that would narrow it.
rm -r "$work/kestrum.service.d"
if ! systemd-analyze security --offline=yes --threshold=11 "$work/kestrum.service" > "$work/security" 2>&1; then
  echo "the unit is less confined than before:"
  grep -v '^✓' "$work/security"
  exit 1
fi
