// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Starting the real binary for end-to-end tests, and talking to it over
// loopback UDP.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "relay/udp_socket.h"

namespace kestrum::testing {

using namespace std::chrono_literals;

// Where a child's standard error goes: a file, or the slave side of a
// pseudo-terminal set to pass bytes through unchanged.
enum class StderrTo : std::uint8_t { file, terminal };

// A child process with standard output in a file and standard error in a file
// or on a pseudo-terminal. Killed (by its pid) and reaped on destruction unless
// it has already exited.
class Child {
 public:
  // Starts `argv[0]` with `argv` as its arguments (argv[0] included) and the
  // current environment plus `env` ("NAME=value" entries override). `in_child`
  // runs in the child just before the exec, after the standard descriptors
  // are set up, to change them.
  static Child start(const std::string& path, const std::vector<std::string>& argv,
                     const std::vector<std::string>& env = {}, StderrTo stderr_to = StderrTo::file,
                     const std::function<void()>& in_child = {});
  Child(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Waits until standard error (or output) contains `text`; false on timeout
  // or exit.
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout = 5s);
  bool wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout = 5s);

  // Waits for the process to exit; returns the raw wait status, or nullopt on
  // timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = 5s);

  void signal(int number) const;

  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  Child() = default;
  bool wait_for(std::string (Child::*read)() const, const std::string& text,
                std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::optional<int> status_;  // the wait status, once reaped
  std::string out_path_;
  std::string err_path_;
  int terminal_ = -1;                 // master side, when standard error is a terminal
  mutable std::string terminal_err_;  // what has been read from it so far
};

// A UDP client bound to 127.0.0.`last_octet` on a port of the system's choice.
struct UdpClient {
  explicit UdpClient(std::uint8_t last_octet);

  void send(const std::vector<std::uint8_t>& data, std::uint16_t port,
            std::uint32_t to = 0x7F000001u) const;

  // The next datagram within `timeout`, or nullopt.
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds timeout = 2s) const;

  UdpSocket socket;
  std::uint8_t octets[4];
  std::uint16_t port = 0;
};

// A UDP port that was free a moment ago on every local address, as the
// relay binds it (0.0.0.0), so that no socket on any loopback address holds
// it; 0 when none could be had.
std::uint16_t free_udp_port();

// The same for TCP, for a listener such as the metrics server.
std::uint16_t free_tcp_port();

// The real relay binary, running.
struct Relay {
  Child process;
  std::uint16_t port;  // where it listens
};

// `env` with KESTRUM_RECEIVE_BUFFER set to the kernel's default cap (212992)
// unless it sets it: an unprivileged relay is granted that much too, so that
// no warning about a capped buffer joins the lines a test expects when the
// tests run without CAP_NET_ADMIN. The receive buffer's own tests start the
// relay without it.
std::vector<std::string> relay_environment(std::vector<std::string> env);

// Starts the built relay on a free loopback port (`-p`) with
// `relay_environment(env)` added to
// the environment and waits for its "Listening on port" line (the result's
// `process.err()` tells why when the line does not come).
Relay start_relay(const std::vector<std::string>& env = {});

}  // namespace kestrum::testing
