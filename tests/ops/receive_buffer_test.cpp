// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "ops/receive_buffer.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string_view>
#include <vector>

#include "relay/udp_socket.h"
#include "support/capabilities.h"

namespace kestrum {
namespace {

// The kernel's cap on SO_RCVBUF, or nullopt when it cannot be read.
std::optional<int> rmem_max() {
  std::ifstream file("/proc/sys/net/core/rmem_max");
  int value = 0;
  return file >> value ? std::optional<int>(value) : std::nullopt;
}

// Which grants get a warning, and the figures it names: the kernel reports
// twice what it granted.
TEST(ReceiveBufferWarning, OnlyWhenTheKernelGrantedLessAndItNamesTheSysctl) {
  constexpr int kAsked = 8 << 20;
  struct Case {
    ReceiveBufferGrant grant;
    std::optional<std::string> warning;
  };
  const std::vector<Case> cases = {
      {{.asked = kAsked, .read_back = 2 * kAsked, .forced = true}, std::nullopt},
      {{.asked = kAsked, .read_back = 2 * kAsked, .forced = false}, std::nullopt},
      {{.asked = kAsked, .read_back = 2 * kAsked + 2, .forced = false}, std::nullopt},
      {{.asked = kAsked, .read_back = 2 * kAsked - 2, .forced = false},
       "receive buffer of 8388607 bytes instead of the 8388608 asked for: net.core.rmem_max caps "
       "it, so a burst of more than about 20164 datagrams is dropped; raise it with "
       "`sysctl -w net.core.rmem_max=8388608` or ask for less with KESTRUM_RECEIVE_BUFFER"},
      // Debian's default cap.
      {{.asked = kAsked, .read_back = 2 * 212992, .forced = false},
       "receive buffer of 212992 bytes instead of the 8388608 asked for: net.core.rmem_max caps "
       "it, so a burst of more than about 512 datagrams is dropped; raise it with "
       "`sysctl -w net.core.rmem_max=8388608` or ask for less with KESTRUM_RECEIVE_BUFFER"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(receive_buffer_warning(c.grant), c.warning) << c.grant.read_back;
  }
}

// What KESTRUM_RECEIVE_BUFFER may say: a decimal number of bytes in range,
// nothing else; the default applies with a warning otherwise.
TEST(ReceiveBufferSetting, DecimalBytesInRangeElseTheDefaultWithAWarning) {
  struct Case {
    std::optional<std::string_view> value;
    int bytes;
    bool fault;
  };
  const std::vector<Case> cases = {
      {std::nullopt, kReceiveBufferBytes, false},
      {"212992", 212992, false},
      {"65536", 65536, false},
      {"1073741824", 1 << 30, false},
      {"65535", kReceiveBufferBytes, true},
      {"1073741825", kReceiveBufferBytes, true},
      {"99999999999999999999", kReceiveBufferBytes, true},
      {"", kReceiveBufferBytes, true},
      {"-212992", kReceiveBufferBytes, true},
      {"+212992", kReceiveBufferBytes, true},
      {" 212992", kReceiveBufferBytes, true},
      {"212992 ", kReceiveBufferBytes, true},
      {"8M", kReceiveBufferBytes, true},
      {"0x100000", kReceiveBufferBytes, true},
  };
  for (const Case& c : cases) {
    std::string fault = "left over";
    EXPECT_EQ(parse_receive_buffer(c.value, fault), c.bytes) << c.value.value_or("(unset)");
    EXPECT_EQ(!fault.empty(), c.fault) << c.value.value_or("(unset)");
  }
  std::string fault;
  (void)parse_receive_buffer("8M", fault);
  EXPECT_EQ(fault,
            "invalid KESTRUM_RECEIVE_BUFFER '8M' (want a number of bytes from 65536 to 1073741824; "
            "the default 8388608 applies)");
}

// On a real socket the buffer asked for is set, as getsockopt reads it back
// (doubled): all of it where CAP_NET_ADMIN lets the relay force it, else as
// much as net.core.rmem_max allows.
TEST(ReceiveBuffer, AskedForIsSetOrCappedByTheSysctl) {
  UdpSocket socket;
  ASSERT_EQ(socket.bind(0, INADDR_LOOPBACK).code, 0);
  const std::optional<ReceiveBufferGrant> grant =
      ask_receive_buffer(socket.fd(), kReceiveBufferBytes);
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->asked, kReceiveBufferBytes);
  const std::optional<int> cap = rmem_max();
  ASSERT_TRUE(cap);
  const int granted = grant->forced ? kReceiveBufferBytes : std::min(kReceiveBufferBytes, *cap);
  EXPECT_EQ(grant->read_back, 2 * granted);
  EXPECT_EQ(receive_buffer_warning(*grant).has_value(), granted < kReceiveBufferBytes);
}

// Without CAP_NET_ADMIN (a child that gave it up) the force is refused and
// the plain request is capped; the warning comes exactly when the cap is
// below what was asked for.
TEST(ReceiveBuffer, WithoutTheCapabilityTheSysctlCapsIt) {
  const std::optional<int> cap = rmem_max();
  ASSERT_TRUE(cap);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ReceiveBufferGrant result{};
    UdpSocket socket;
    const bool ok = ::kestrum::testing::drop_capability(CAP_NET_ADMIN) &&
                    socket.bind(0, INADDR_LOOPBACK).code == 0;
    if (ok) {
      if (const auto grant = ask_receive_buffer(socket.fd(), kReceiveBufferBytes)) result = *grant;
    }
    (void)!::write(pipe_fds[1], &result, sizeof result);
    ::_exit(ok ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  ReceiveBufferGrant grant{};
  const ssize_t n = ::read(pipe_fds[0], &grant, sizeof grant);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "could not give up CAP_NET_ADMIN";
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof grant));
  EXPECT_FALSE(grant.forced);
  EXPECT_EQ(grant.asked, kReceiveBufferBytes);
  EXPECT_EQ(grant.read_back, 2 * std::min(kReceiveBufferBytes, *cap));
  EXPECT_EQ(receive_buffer_warning(grant).has_value(), *cap < kReceiveBufferBytes);
}

}  // namespace
}  // namespace kestrum
