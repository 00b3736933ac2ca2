#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The kestrum authors
# Installs everything from this build tree into a scratch prefix and checks
# that nothing is written outside it, the systemd unit and the files for /etc
# included. Installs the client library alone into another scratch prefix,
# builds the C and C++ examples against that prefix alone (CMake through
# CMAKE_PREFIX_PATH, pkg-config through PKG_CONFIG_PATH), and runs them
# against the relay on loopback: three peers, one connecting to the other two
# at once, exchanging binary messages both ways; once with the C++ example
# connecting to two C ones, once the other way round; and the DTLS example,
# where OpenSSL is found.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR KESTRUM [COMPILER-FLAGS]
# COMPILER-FLAGS are the build's own (a sanitizer's), for the examples too.
set -euo pipefail
build_dir=$1 source_dir=$2 relay_bin=$3 build_flags=${4:-}

for tool in cc c++ pkg-config; do
  command -v $tool >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
prefix=$work/prefix

# Everything, into another prefix than the configured one. DESTDIR goes in
# front of every path written, so a file meant for outside the prefix (the
# unit in /lib/systemd/system, say) lands in the scratch root instead of the
# system, where the check finds it.
full=$work/full
DESTDIR=$work/root cmake --install "$build_dir" --prefix "$full" >"$work/install.log" ||
  { cat "$work/install.log"; exit 1; }
outside=$(cd "$work/root" && find . ! -type d | grep -v "^\.$full/" || true)
[ -z "$outside" ] || { echo "FAIL: installed outside the prefix $full:"; echo "$outside"; exit 1; }
for file in bin/kestrum lib/systemd/system/kestrum.service etc/default/kestrum \
            lib/sysctl.d/50-kestrum.conf; do
  [ -f "$work/root$full/$file" ] || { echo "FAIL: $file is not in the prefix"; exit 1; }
done
echo "everything installed inside the prefix"

# Only the library's components.
for component in libkestrum-peer0 libkestrum-peer-dev; do
  cmake --install "$build_dir" --prefix "$prefix" --component $component >"$work/install.log" ||
    { cat "$work/install.log"; exit 1; }
done
relay_files=$(cd "$prefix" && find . ! -type d \( -path ./bin/\* -o -path ./etc/\* -o -path ./lib/systemd/\* \
                -o -path ./lib/sysctl.d/\* -o -path ./share/man/\* \) )
[ -z "$relay_files" ] || { echo "FAIL: the library's components installed the relay's files:"; echo "$relay_files"; exit 1; }

cmake -S "$source_dir/examples" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$build_flags" -DCMAKE_CXX_FLAGS="$build_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$build_flags" >"$work/cmake.log" 2>&1 && cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; exit 1; }

pc_dir=$(dirname "$(find "$prefix" -name kestrum-peer.pc)")
export PKG_CONFIG_PATH=$pc_dir
flags=$(pkg-config --cflags --libs kestrum-peer)
mkdir "$work/pc"
cc -std=c11 -Wall -Wextra -Werror $build_flags -o "$work/pc/example-c" "$source_dir/examples/peer.c" $flags
c++ -std=c++20 -Wall -Wextra -Werror $build_flags -o "$work/pc/example-cpp" "$source_dir/examples/peer.cpp" \
  $flags
# pkg-config leaves the run-time search path to the program's user.
export LD_LIBRARY_PATH=$(pkg-config --variable=libdir kestrum-peer)

# wait_for FILE TEXT: until FILE contains TEXT; false after 5 seconds.
wait_for() {
  local deadline=$((SECONDS + 5))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

# The relay, on a port that was free a moment ago.
for attempt in 1 2 3 4 5; do
  relay_port=$((20000 + RANDOM % 40000))
  "$relay_bin" -p "$relay_port" >/dev/null 2>"$work/relay.err" </dev/null &
  relay_pid=$!
  wait_for "$work/relay.err" "Listening on port $relay_port" && break
  kill "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
done
pids+=("$relay_pid")
grep -q "Listening on port" "$work/relay.err" || { cat "$work/relay.err"; exit 1; }
relay=127.0.0.1:$relay_port

status=0
# round NAME CONNECTOR LISTENER LISTENER: the listeners register, the
# connector asks for both; every one must end with status 0 and have
# received the other side's message intact.
round() {
  local name=$1 connector=$2 pid
  local -a listener_pids=() ports=() targets=()
  shift 2
  local i=0 program
  for program in "$@"; do
    "$program" "$relay" >"$work/$name.l$i.out" 2>&1 &
    listener_pids+=($!)
    pids+=($!)
    wait_for "$work/$name.l$i.out" "registered from port" ||
      { echo "FAIL: $name: listener $program did not register"; cat "$work/$name.l$i.out"; status=1; return; }
    ports+=("$(sed -n 's/^registered from port //p' "$work/$name.l$i.out")")
    targets+=("127.0.0.1:${ports[i]}")
    i=$((i + 1))
  done
  "$connector" "$relay" "${targets[@]}" >"$work/$name.c.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  local failed=0
  wait "$pid" || failed=1
  for pid in "${listener_pids[@]}"; do wait "$pid" || failed=1; done
  local connector_port
  connector_port=$(sed -n 's/^registered from port //p' "$work/$name.c.out")
  for i in 0 1; do
    grep -qx "received 300 bytes from 127.0.0.1:${ports[i]}, intact" "$work/$name.c.out" || failed=1
    grep -qx "received 300 bytes from 127.0.0.1:$connector_port, intact" "$work/$name.l$i.out" ||
      failed=1
  done
  if ((failed)); then
    echo "FAIL: $name"
    for out in "$work/$name".*.out; do echo "--- $out"; cat "$out"; done
    status=1
  else
    echo "$name: three peers exchanged binary messages both ways"
  fi
}

round "C++ to C" "$work/cmake/example-cpp" "$work/cmake/example-c" "$work/pc/example-c"
round "C to C++" "$work/cmake/example-c" "$work/cmake/example-cpp" "$work/pc/example-cpp"

# The DTLS example, which CMake builds only where it finds OpenSSL.
if [ -x "$work/cmake/example-dtls" ]; then
  if "$work/cmake/example-dtls" "$relay" >"$work/dtls.out" 2>&1 &&
     grep -qx "client received: hello from the server" "$work/dtls.out" &&
     grep -qx "server received: hello from the client" "$work/dtls.out"; then
    echo "DTLS: a handshake and a message each way over the punched path"
  else
    echo "FAIL: the DTLS example"; cat "$work/dtls.out"; status=1
  fi
else
  echo "DTLS example skipped: CMake found no OpenSSL"
fi
exit $status
