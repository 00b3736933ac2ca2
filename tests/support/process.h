// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Starting programs for end-to-end tests, the soak and the benchmarks: any
// program, and the built relay on a free port. Talking to them over loopback
// is support/loopback.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
  // are set up, to change them. Throws std::runtime_error when no terminal
  // can be had for standard error.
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
