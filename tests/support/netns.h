// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Network namespaces that a test creates and removes, for addresses and
// interfaces that the machine's own namespace must not be given.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrum::testing {

class NetworkNamespace {
 public:
  // Creates a namespace of a name of its own and runs `setup` in it, each an
  // ip(8) command line without the leading "ip" ("link set lo up"). Null,
  // with `why` set, when it cannot: without root or ip(8), or when a command
  // fails (the namespace is then removed again).
  static std::unique_ptr<NetworkNamespace> create(const std::vector<std::string>& setup,
                                                  std::string& why);
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;
  // Removes the namespace; what still runs in it keeps it until it ends.
  ~NetworkNamespace();

  // Moves the calling thread into the namespace; false when it cannot. For a
  // child process between fork and exec (`Child::start`'s `in_child`).
  bool enter() const;

  // Runs `body` on a thread of its own inside the namespace and waits for it;
  // sockets it opens stay in the namespace. False when the thread could not
  // enter it (and `body` did not run).
  bool run(const std::function<void()>& body) const;

  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  explicit NetworkNamespace(std::string name)
      : name_(std::move(name)), path_("/run/netns/" + name_) {}
  std::string name_;
  std::string path_;  // made beforehand: `enter` allocates nothing, as after a fork
};

}  // namespace kestrum::testing
