// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace kestrum::testing {
namespace {

bool run_ip(const std::string& arguments) {
  return std::system(("ip " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

std::unique_ptr<NetworkNamespace> NetworkNamespace::create(const std::vector<std::string>& setup,
                                                           std::string& why) {
  if (::geteuid() != 0) {
    why = "creating a network namespace needs root";
    return nullptr;
  }
  if (std::system("command -v ip >/dev/null 2>&1") != 0) {
    why = "ip (iproute2) is not installed";
    return nullptr;
  }
  static std::atomic<int> made{0};
  const std::string name =
      "kestrum-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
  if (!run_ip("netns add " + name)) {
    why = "ip netns add failed";
    return nullptr;
  }
  std::unique_ptr<NetworkNamespace> made_ns(new NetworkNamespace(name));
  for (const std::string& command : setup) {
    if (!run_ip("-n " + name + " " + command)) {
      why = "failed in the namespace: ip " + command;
      return nullptr;
    }
  }
  return made_ns;
}

NetworkNamespace::~NetworkNamespace() { (void)run_ip("netns del " + name_); }

bool NetworkNamespace::enter() const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

bool NetworkNamespace::run(const std::function<void()>& body) const {
  bool entered = false;
  std::thread([&] {
    entered = enter();
    if (entered) body();
  }).join();
  return entered;
}

}  // namespace kestrum::testing
