// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Runs the built relay into its fatal error report (a port held by another
// socket) under the stack-trace settings, a foreign locale and a closed or
// broken standard error, and checks that stopping and continuing a running
// relay does not end it.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "relay/udp_socket.h"
#include "support/loopback.h"
#include "support/process.h"

namespace kestrum::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kReport = "Error: Address already in use (os error 98)\n";

// A port is taken by another socket for the whole test, so every relay
// started on it fails to bind.
class HeldPortTest : public ::testing::Test {
 protected:
  // The test's own environment must not decide about stack traces.
  static void SetUpTestSuite() {
    ::unsetenv("KESTRUM_BACKTRACE");
    ::unsetenv("KESTRUM_ERROR_BACKTRACE");
  }
  void SetUp() override { ASSERT_EQ(holder_.bind(0).code, 0); }

  // The relay's command line for the held port.
  std::vector<std::string> relay_argv() const {
    return {"kestrum", "-p", std::to_string(holder_.local_port())};
  }

 private:
  UdpSocket holder_;
};

TEST_F(HeldPortTest, TraceAppearsExactlyWhenASettingEnablesIt) {
  static const std::regex traced(
      R"(Error: Address already in use \(os error 98\)\n\nStack backtrace:\n)"
      R"(   0: kestrum::wrap_os_error\(int\)\n {13}at \S*src/cli/error_report\.cpp:\d+\n)"
      R"(   1: kestrum::main\(.*\)\n {13}at \S*src/main\.cpp:\d+\n)"
      R"((.*\n)*.*\S\n)");
  const struct {
    std::vector<std::string> env;
    bool traced;
  } cases[] = {
      {{}, false},
      {{"KESTRUM_BACKTRACE=1"}, true},
      {{"KESTRUM_BACKTRACE=0"}, false},
      {{"KESTRUM_BACKTRACE="}, true},
      {{"KESTRUM_ERROR_BACKTRACE=1"}, true},
      {{"KESTRUM_ERROR_BACKTRACE=0"}, false},
      {{"KESTRUM_ERROR_BACKTRACE="}, true},
      {{"KESTRUM_ERROR_BACKTRACE=0", "KESTRUM_BACKTRACE=1"}, false},
      {{"KESTRUM_ERROR_BACKTRACE=1", "KESTRUM_BACKTRACE=0"}, true},
      {{"KESTRUM_ERROR_BACKTRACE=\xFF", "KESTRUM_BACKTRACE=1"}, true},
      {{"KESTRUM_ERROR_BACKTRACE=\xFF", "KESTRUM_BACKTRACE=0"}, false},
      // Logging switched off and a foreign language change nothing.
      {{"KESTRUM_LOG=off", "LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8", "LANGUAGE=de"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    Child relay = Child::start(KESTRUM_BINARY, relay_argv(), c.env);
    const std::optional<int> status = relay.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    if (c.traced) {
      EXPECT_TRUE(std::regex_match(relay.err(), traced)) << relay.err();
    } else {
      EXPECT_EQ(relay.err(), kReport);
    }
  }
}

TEST_F(HeldPortTest, StandardErrorWithoutReaderStillGivesStatusOne) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ::close(pipe_fds[0]);  // the reader is gone before the relay starts
  Child relay = Child::start(KESTRUM_BINARY, relay_argv(), {}, StderrTo::file,
                             [&] { ::dup2(pipe_fds[1], 2); });
  ::close(pipe_fds[1]);
  const std::optional<int> status = relay.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(WIFSIGNALED(*status)) << "killed by signal " << WTERMSIG(*status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
}

TEST_F(HeldPortTest, StandardErrorClosedAtStartStillGivesStatusOne) {
  Child relay = Child::start(KESTRUM_BINARY, relay_argv(), {"KESTRUM_BACKTRACE=1"}, StderrTo::file,
                             [] { ::close(2); });
  const std::optional<int> status = relay.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
}

TEST(StartUpEndToEnd, ClosedStandardErrorIsReopenedOnDevNull) {
  const std::uint16_t port = free_udp_port();
  Child relay = Child::start(KESTRUM_BINARY, {"kestrum", "-p", std::to_string(port)}, {},
                             StderrTo::file, [] { ::close(2); });
  // No "Listening" line can be read: probe until the relay answers.
  UdpClient client(5);
  std::optional<Bytes> echo;
  for (int attempt = 0; attempt < 100 && !echo; ++attempt) {
    client.send({0x07}, port);
    echo = client.receive(50ms);
  }
  EXPECT_EQ(echo, Bytes{0x07});
  std::array<char, 64> target{};
  const auto fd2 = fmt::format("/proc/{}/fd/2", relay.pid());
  ASSERT_GT(::readlink(fd2.c_str(), target.data(), target.size() - 1), 0);
  EXPECT_STREQ(target.data(), "/dev/null");
}

// The state letter of `pid` in /proc ('T' when stopped), or 0 when gone.
char process_state(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::stringstream stat;
  stat << in.rdbuf();
  const std::string text = stat.str();
  const auto name_end = text.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= text.size() ? '\0' : text[name_end + 2];
}

// Waits up to 5 seconds until `stopped` tells the state of `pid`.
bool wait_until_stopped_is(pid_t pid, bool stopped) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const char state = process_state(pid);
    if ((state == 'T') == stopped && state != 'Z' && state != '\0') return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Asks from `b` for the client `a` registered as 127.0.0.6:500 and expects
// its introduction: the relay still holds the registration.
void expect_introduced(const Child& relay, std::uint16_t port, const UdpClient& a,
                       const UdpClient& b) {
  Bytes request = u16(700);
  request.insert(request.end(), {127, 0, 0, 6, 0x01, 0xF4});
  b.send(request, port);
  EXPECT_EQ(b.receive(),
            (Bytes{0x01, 0xF4, std::uint8_t(a.port >> 8), std::uint8_t(a.port), 127, 0, 0, 6}))
      << relay.err();
}

// A stop and continue interrupts the relay's timed receive with EINTR, which
// must be an idle turn, not the end of the process and its registrations.
TEST(StopAndContinueEndToEnd, RelayKeepsAnsweringAndKeepsItsRegistrations) {
  auto [relay, port] = start_relay();
  ASSERT_TRUE(relay.wait_for_stderr(fmt::format("Listening on port {}\n", port))) << relay.err();
  UdpClient a(6), b(7);
  a.send(u16(500), port);
  ASSERT_TRUE(relay.wait_for_stderr("setting mapping: 127.0.0.6:500")) << relay.err();

  for (int round = 0; round < 3; ++round) {
    relay.signal(SIGSTOP);
    ASSERT_TRUE(wait_until_stopped_is(relay.pid(), true));
    relay.signal(SIGCONT);
    ASSERT_TRUE(wait_until_stopped_is(relay.pid(), false)) << relay.err();
  }

  b.send({0x2A}, port);
  EXPECT_EQ(b.receive(), Bytes{0x2A}) << relay.err();
  expect_introduced(relay, port, a, b);
  EXPECT_EQ(relay.err().find("Error"), std::string::npos) << relay.err();
}

// How many times `line` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& line) {
  std::size_t count = 0;
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
    ++count;
  }
  return count;
}

// A SIGHUP, an operator's "reload", leaves the relay serving with its
// registrations, and says so at info once for each; its default action would
// end the process, which systemd's Restart=on-failure takes for a clean exit.
TEST(HangupEndToEnd, RelayLogsItAndKeepsServingWithItsRegistrations) {
  auto [relay, port] = start_relay();
  ASSERT_TRUE(relay.wait_for_stderr(fmt::format("Listening on port {}\n", port))) << relay.err();
  UdpClient a(6), b(7);
  a.send(u16(500), port);
  ASSERT_TRUE(relay.wait_for_stderr("setting mapping: 127.0.0.6:500")) << relay.err();

  const std::string line =
      "INFO  kestrum] received SIGHUP: there is nothing to reload, serving on\n";
  for (std::size_t round = 1; round <= 3; ++round) {
    relay.signal(SIGHUP);
    // The line goes out with the next turn's, within one receive timeout.
    for (int attempt = 0; attempt < 200 && occurrences(relay.err(), line) < round; ++attempt) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(occurrences(relay.err(), line), round) << relay.err();
    b.send({0x2A}, port);
    EXPECT_EQ(b.receive(), Bytes{0x2A}) << "after SIGHUP " << round << ": " << relay.err();
  }
  ASSERT_FALSE(relay.wait(0ms)) << relay.err();

  expect_introduced(relay, port, a, b);
}

}  // namespace
}  // namespace kestrum::testing
