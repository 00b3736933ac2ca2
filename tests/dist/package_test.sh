#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The kestrum authors
# Builds the Debian packages from this build tree: the relay's, the client
# library's runtime package and its -dev package. Unpacks the relay's into a
# scratch root and checks that every file is where the unit and the man pages
# say, that lintian finds nothing wrong, that the maintainer scripts leave
# nothing behind after a purge, and that the installed relay runs; checks what
# each library package holds; and checks for every package that its
# dependencies name the packages of the libraries its programs and libraries
# link.
# Usage: package_test.sh CPACK_CONFIG SOURCE_DIR PROGRAM...
set -euo pipefail
config=$1 source_dir=$2
shift 2
programs=("$@")

for tool in dpkg-deb dpkg-shlibdeps dpkg-parsechangelog readelf man col lintian deb-systemd-helper; do
  command -v $tool >/dev/null || { echo "skipped: $tool is missing (Debian packages dpkg-dev," \
                                        "binutils, man-db, lintian and init-system-helpers)"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "$*"; status=1; }

cpack --config "$config" -B "$work/out" > "$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
debs=("$work"/out/*.deb)
names=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Package; done | sort | tr '\n' ' ')
[ "$names" = "kestrum libkestrum-peer-dev libkestrum-peer0 " ] ||
  { echo "expected the packages kestrum, libkestrum-peer0 and libkestrum-peer-dev:" "${debs[@]}"; exit 1; }
deb=$(echo "$work"/out/kestrum_*.deb)
runtime_deb=$(echo "$work"/out/libkestrum-peer0_*.deb)
dev_deb=$(echo "$work"/out/libkestrum-peer-dev_*.deb)
root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"

mapfile -t units < <(find "$root" -path '*/lib/systemd/system/kestrum.service')
[ ${#units[@]} = 1 ] || { echo "expected one systemd unit, found: ${units[*]:-none}"; exit 1; }
unit=${units[0]}

# The unit names the program and the environment file.
exec_path=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
env_file=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")
[ -x "$root$exec_path" ] || fail "ExecStart names $exec_path, which the package lacks"
[ -f "$root$env_file" ] || fail "EnvironmentFile names $env_file, which the package lacks"
grep -qxF "$env_file" "$work/control/conffiles" || fail "$env_file is not a conffile"
# The firewall's application profile opens the port the unit defaults to.
ufw_profile=$(dirname "$(dirname "$env_file")")/ufw/applications.d/kestrum
default_port=$(sed -n 's/^Environment=KESTRUM_PORT=//p' "$unit")
grep -qxF "$ufw_profile" "$work/control/conffiles" || fail "$ufw_profile is not a conffile"
grep -qx "ports=$default_port/udp" "$root$ufw_profile" 2>/dev/null ||
  fail "the ufw profile does not open port $default_port/udp"
bin_dir=$(dirname "$exec_path")
for program in "${programs[@]}"; do
  [ -x "$root$bin_dir/$program" ] || fail "$program is not in $bin_dir"
done

# The man page, where Documentation=man:kestrum(1) finds it under the prefix
# of the programs; its FILES section names the unit and the environment file
# where the package puts them.
prefix=$(dirname "$bin_dir")
page=$root$prefix/share/man/man1/kestrum.1.gz
if [ -f "$page" ]; then
  files=$(LC_ALL=C MANWIDTH=80 man -l "$page" | col -bx |
          sed -n '/^FILES/,/^[A-Z]/s/^ \{7\}\(\/[^ ]*\)$/\1/p')
  for path in "${unit#$root}" "$env_file"; do
    grep -qxF "$path" <<< "$files" || fail "the man page's FILES lack $path"
  done
  for path in $files; do
    [ -e "$root$path" ] || fail "the man page names $path, which the package lacks"
  done
else
  fail "no man page at ${page#$root}"
fi

for program in "${programs[@]}"; do
  [ -f "$root$prefix/share/man/man1/$program.1.gz" ] || fail "no man page $program(1)"
done

# The licence, in the machine-readable copyright format, and the changelog,
# whose latest entry is this version.
doc_dir=$root$prefix/share/doc/kestrum
if [ -f "$doc_dir/README.md" ]; then
  # The documents it links to are beside it.
  for linked in $(grep -o '](docs/[^)#]*' "$doc_dir/README.md" | cut -c3- | sort -u); do
    [ -f "$doc_dir/$linked" ] || fail "README.md links to $linked, which ${doc_dir#$root} lacks"
  done
else
  fail "no README.md in ${doc_dir#$root}"
fi
if [ -f "$doc_dir/copyright" ]; then
  head -n 1 "$doc_dir/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "copyright is not in the machine-readable format"
  grep -qx 'License: Apache-2.0' "$doc_dir/copyright" || fail "copyright does not name Apache-2.0"
else
  fail "no copyright in ${doc_dir#$root}"
fi
if [ -f "$doc_dir/changelog.gz" ]; then
  zcat "$doc_dir/changelog.gz" > "$work/changelog"
  [ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$(dpkg-deb -f "$deb" Version)" ] ||
    fail "the changelog's latest entry is not version $(dpkg-deb -f "$deb" Version)"
else
  fail "no changelog.gz in ${doc_dir#$root}"
fi

# lintian, on every package built: no error and no warning but those the
# package overrides. It judges packages installed under /usr, as the package
# and ci presets build them; a build for another prefix is not linted.
if [ "$prefix" = /usr ]; then
  for package in "${debs[@]}"; do
    lintian --fail-on error,warning "$package" > "$work/lintian" 2>&1 ||
      { fail "lintian on $(basename "$package"):"; grep -v 'running with root privileges' "$work/lintian"; }
  done
else
  echo "not linted: the package is for the prefix $prefix, not /usr"
fi

for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] && sh -n "$work/control/$script" || fail "$script is missing or broken"
done

# check_depends DEB ROOT FILE...: every library that one of the FILEs (under
# ROOT) needs belongs to a package that the Depends of DEB names. The
# libraries are looked up in one dpkg -S, under the path ldd gives and the
# path it resolves to, as dpkg may know either.
check_depends() {
  local deb=$1 root=$2 depends depends_names libraries owners file needed
  shift 2
  depends=$(dpkg-deb -f "$deb" Depends)
  depends_names=$(tr ',|' '\n\n' <<< "$depends" | sed 's/^ *//; s/[ :].*//')
  libraries=$(for file in "$@"; do
                [ -f "$root$file" ] || continue
                needed=$(readelf -d "$root$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
                ldd "$root$file" | awk -v needed=" $(echo $needed) " \
                  'index(needed, " " $1 " ") && $3 ~ /^\// { print $1, $3 }'
              done | sort -u)
  [ -n "$libraries" ] || { fail "no libraries found for: $*"; return; }
  owners=$(while read -r soname path; do echo "$path"; realpath "$path"; done <<< "$libraries" |
           sort -u | xargs dpkg -S 2>/dev/null || true)
  while read -r soname path; do
    owner=$(awk -v a="$path" -v b="$(realpath "$path")" \
              '{ file = $NF } file == a || file == b { sub(/:.*/, ""); print; exit }' <<< "$owners")
    [ -n "$owner" ] || { fail "no package owns $soname ($path)"; continue; }
    grep -qxF "$owner" <<< "$depends_names" ||
      fail "Depends of $(basename "$deb") lacks $owner for $soname: $depends"
  done <<< "$libraries"
}

check_depends "$deb" "$root" "${programs[@]/#/$bin_dir/}"

# The library packages: the shared library alone with its shlibs entry, and
# what building against it takes, depending on exactly this version of it.
version=$(dpkg-deb -f "$runtime_deb" Version)
files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | LC_ALL=C sort; }
lib_dir=$(files "$runtime_deb" | sed -n 's,/libkestrum-peer\.so\.0$,,p')
[ -n "$lib_dir" ] || fail "libkestrum-peer0 lacks libkestrum-peer.so.0: $(files "$runtime_deb")"
expected_runtime="$lib_dir/libkestrum-peer.so.0
$lib_dir/libkestrum-peer.so.$version
$prefix/share/lintian/overrides/libkestrum-peer0"
expected_dev="$lib_dir/cmake/kestrum/kestrum-config-version.cmake
$lib_dir/cmake/kestrum/kestrum-config.cmake
$lib_dir/cmake/kestrum/kestrum-targets-*.cmake
$lib_dir/cmake/kestrum/kestrum-targets.cmake
$lib_dir/libkestrum-peer.a
$lib_dir/libkestrum-peer.so
$lib_dir/pkgconfig/kestrum-peer.pc
$prefix/include/kestrum/peer.h
$prefix/include/kestrum/peer.hpp
$prefix/include/kestrum/version.h"
if [ -f "$source_dir/LICENSE" ]; then
  expected_runtime+=$'\n'"$prefix/share/doc/libkestrum-peer0/copyright"
  expected_dev+=$'\n'"$prefix/share/doc/libkestrum-peer-dev/copyright"
  expected_runtime+=$'\n'"$prefix/share/doc/libkestrum-peer0/changelog.gz"
  expected_dev+=$'\n'"$prefix/share/doc/libkestrum-peer-dev/changelog.gz"
fi
# Each line of the listing matches the pattern on the same line of the expectation.
matches() { paste -d '\t' <(LC_ALL=C sort <<< "$2") <(files "$1") | while IFS=$'\t' read -r want got; do
              [[ $got == $want ]] || { echo "$want / $got"; }; done; }
mismatch=$(matches "$runtime_deb" "$expected_runtime")
[ -z "$mismatch" ] || fail "libkestrum-peer0 holds unexpected files: $(files "$runtime_deb")"
mismatch=$(matches "$dev_deb" "$expected_dev")
[ -z "$mismatch" ] || fail "libkestrum-peer-dev holds unexpected files: $(files "$dev_deb")"
! files "$deb" | grep -q libkestrum-peer || fail "the relay's package holds library files"
dpkg-deb -e "$runtime_deb" "$work/runtime"
grep -qx "libkestrum-peer 0 libkestrum-peer0 (>= $version)" "$work/runtime/shlibs" 2>/dev/null ||
  fail "libkestrum-peer0 lacks its shlibs entry"
[ "$(dpkg-deb -f "$dev_deb" Depends)" = "libkestrum-peer0 (= $version), nettle-dev, zlib1g-dev" ] ||
  fail "libkestrum-peer-dev should depend on libkestrum-peer0 (= $version), nettle-dev and zlib1g-dev: $(dpkg-deb -f "$dev_deb" Depends)"
dpkg-deb -x "$runtime_deb" "$work/runtime-root"
check_depends "$runtime_deb" "$work/runtime-root" "$lib_dir/libkestrum-peer.so.$version"

# The maintainer scripts as dpkg runs them, on the scratch root (DPKG_ROOT, so
# that they leave the running system alone): installed, enabled by the
# administrator, removed (which masks the unit) and purged, the package leaves
# no file or link behind. deb-systemd-helper reads units from systemd's own
# directories only, so this too is for packages under /usr: another prefix's
# unit lies below that prefix (/usr/local/lib/systemd/system, say).
if [ "$prefix" = /usr ] && command -v systemctl >/dev/null; then
  unit_name=$(basename "$unit")
  find "$root" ! -type d | sort > "$work/files-before"
  ( export DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=kestrum
    sh "$work/control/postinst" configure ""
    systemctl --root="$root" enable "$unit_name" >/dev/null 2>&1
    [ -L "$root/etc/systemd/system/multi-user.target.wants/$unit_name" ] ||
      { echo "enabling the unit made no link"; exit 1; }
    sh "$work/control/prerm" remove
    sh "$work/control/postrm" remove
    [ -L "$root/etc/systemd/system/$unit_name" ] || { echo "removal did not mask the unit"; exit 1; }
    sh "$work/control/postrm" purge ) || fail "the maintainer scripts failed"
  find "$root" ! -type d | sort > "$work/files-after"
  diff "$work/files-before" "$work/files-after" > "$work/left" ||
    fail "after a purge, the maintainer scripts leave behind: $(grep '^>' "$work/left" | tr '\n' ' ')"
fi

help=$("$root$exec_path" --help) || fail "the installed relay's --help failed"
[ "$(head -n 1 <<< "$help")" = "Usage: kestrum [-p=NUMBER]" ] || fail "unexpected help screen: $help"
exit $status
