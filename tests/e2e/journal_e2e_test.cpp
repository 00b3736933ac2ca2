// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The built relay with a socket standing in for the journal's stream on
// standard error: when JOURNAL_STREAM names that socket every line begins
// with its syslog priority; when it names anything else the bytes are
// unchanged.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <utility>

#include "relay/udp_socket.h"
#include "support/process.h"

namespace kestrum::testing {
namespace {

// A connected pair of stream sockets, as journald hands one to a service: the
// child writes to one end, the test reads the other.
class JournalStandIn {
 public:
  JournalStandIn() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    struct stat file {};
    EXPECT_EQ(::fstat(fds_[1], &file), 0);
    stream_ = fmt::format("{}:{}", file.st_dev, file.st_ino);
  }
  ~JournalStandIn() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  JournalStandIn(const JournalStandIn&) = delete;
  JournalStandIn& operator=(const JournalStandIn&) = delete;

  // The value of JOURNAL_STREAM that names the child's end.
  const std::string& stream() const { return stream_; }

  // Makes the child's end its standard error.
  std::function<void()> as_stderr() const {
    return [fd = fds_[1]] { ::dup2(fd, 2); };
  }

  // What has arrived, reading until it matches `expected` or 5 s pass.
  std::string read_until(const std::regex& expected) {
    for (int turn = 0; turn < 100 && !std::regex_match(text_, expected); ++turn) read_some(50);
    return text_;
  }

  // What has arrived and not been taken yet: all a child wrote once it has
  // exited.
  std::string take() {
    while (read_some(0)) {
    }
    return std::exchange(text_, {});
  }

 private:
  bool read_some(int timeout_ms) {
    pollfd ready{.fd = fds_[0], .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, timeout_ms) != 1) return false;
    char buffer[4096];
    const ssize_t size = ::read(fds_[0], buffer, sizeof buffer);
    if (size <= 0) return false;
    text_.append(buffer, static_cast<std::size_t>(size));
    return true;
  }

  int fds_[2] = {-1, -1};
  std::string stream_;
  std::string text_;
};

TEST(JournalEndToEnd, LogLinesAndFilterWarningsCarryTheirPriority) {
  JournalStandIn journal;
  const std::uint16_t port = free_udp_port();
  Child relay = Child::start(
      KESTRUM_BINARY, {"kestrum", "-p", std::to_string(port)},
      relay_environment({"JOURNAL_STREAM=" + journal.stream(), "KESTRUM_LOG=kestrum=loud,info"}),
      StderrTo::file, journal.as_stderr());
  const std::string listening = fmt::format(
      R"(<4>warning: invalid logging spec 'loud', ignoring it\n)"
      R"(<6>\[\d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  kestrum\] Listening on port {}\n)",
      port);
  ASSERT_TRUE(std::regex_match(journal.read_until(std::regex(listening)), std::regex(listening)));

  UdpClient client(7);
  client.send({1, 2, 3}, port);
  const std::regex warned(
      listening +
      fmt::format(
          R"(<4>\[\S+ WARN  kestrum\] ignored packet of invalid length 3 from 127\.0\.0\.7:{}\n)",
          client.port));
  const std::string text = journal.read_until(warned);
  EXPECT_TRUE(std::regex_match(text, warned)) << text;
}

// The settings' warnings carry the warning priority on every line, so that a
// value with a line break cannot start a line of a priority of its own.
TEST(JournalEndToEnd, SettingWarningsCarryTheirPriorityOnEveryLine) {
  JournalStandIn journal;
  const std::uint16_t port = free_udp_port();
  Child relay = Child::start(
      KESTRUM_BINARY, {"kestrum", "-p", std::to_string(port)},
      relay_environment({"JOURNAL_STREAM=" + journal.stream(), "KESTRUM_BUDGET=1/0\n<0>boom",
                         "KESTRUM_METRICS=nowhere\n<0>boom"}),
      StderrTo::file, journal.as_stderr());
  const std::regex listening(
      R"(<4>warning: invalid KESTRUM_BUDGET '1/0\n<4><0>boom' \(want RATE/BURST, each 1 to )"
      R"(1000000, or off; the default 200/200 applies\), ignoring it\n)"
      R"(<6>\[\S+ INFO  kestrum\] Listening on port \d+\n)"
      R"(<4>warning: invalid KESTRUM_METRICS value 'nowhere\n<4><0>boom' \(expected )"
      R"(ADDRESS:PORT, for example 127\.0\.0\.1:9464\), ignoring it\n)");
  const std::string text = journal.read_until(listening);
  EXPECT_TRUE(std::regex_match(text, listening)) << text;
}

TEST(JournalEndToEnd, EveryLineOfTheFatalReportIsAnError) {
  JournalStandIn journal;
  UdpSocket holder;
  ASSERT_EQ(holder.bind(0).code, 0);
  Child relay = Child::start(KESTRUM_BINARY, {"kestrum", "-p", std::to_string(holder.local_port())},
                             {"JOURNAL_STREAM=" + journal.stream(), "KESTRUM_BACKTRACE=1"},
                             StderrTo::file, journal.as_stderr());
  const std::optional<int> status = relay.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  const std::string text = journal.take();
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(R"(<3>Error: Address already in use \(os error 98\)\n<3>\n<3>Stack backtrace:\n)"
                 R"(<3>   0: kestrum::wrap_os_error\(int\)\n(<3>.*\n)*)")))
      << text;
}

// An argument error, whose one line shows what JOURNAL_STREAM decides.
TEST(JournalEndToEnd, OnlyTheStreamJournalStreamNamesGetsPrefixes) {
  constexpr std::string_view kError =
      "Error: couldn't parse `80x`: invalid digit found in string\n";
  JournalStandIn journal;
  const std::string& named = journal.stream();
  const struct {
    std::optional<std::string> journal_stream;
    std::string output;
  } cases[] = {
      {named, "<3>" + std::string(kError)},
      {std::nullopt, std::string(kError)},
      {named.substr(0, named.find(':')) + ":0", std::string(kError)},  // another inode
      {named + "x", std::string(kError)},
      {"", std::string(kError)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.journal_stream.value_or("(unset)"));
    std::vector<std::string> env;
    if (c.journal_stream) env.push_back("JOURNAL_STREAM=" + *c.journal_stream);
    Child relay = Child::start(KESTRUM_BINARY, {"kestrum", "-p", "80x"}, env, StderrTo::file,
                               journal.as_stderr());
    ASSERT_TRUE(relay.wait().has_value());
    EXPECT_EQ(journal.take(), c.output);
  }
}

}  // namespace
}  // namespace kestrum::testing
