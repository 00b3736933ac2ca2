// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Runs the built relay with command lines that end it before it binds: the
// streams, the exit status and the program name from argv[0].
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "cli/command_line.h"
#include "relay/udp_socket.h"
#include "support/process.h"

namespace kestrum::testing {
namespace {

struct Finished {
  int status;  // the exit status, or -1 when the process did not exit by itself
  std::string out;
  std::string err;
};

Finished run(const std::string& path, const std::vector<std::string>& argv) {
  Child child = Child::start(path, argv);
  const std::optional<int> status = child.wait();
  const bool exited = status && WIFEXITED(*status);
  return {exited ? WEXITSTATUS(*status) : -1, child.out(), child.err()};
}

Finished run(const std::vector<std::string>& argv) { return run(KESTRUM_BINARY, argv); }

// The help screen as the parser composes it (its bytes are checked there);
// here what matters is that it reaches standard output unchanged.
const std::string kHelp = [] {
  const std::vector<std::string_view> args{"kestrum", "-h"};
  return std::get<HelpScreen>(parse_command_line(options(), args)).text;
}();

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// A socket holding a port: a relay that bound before it parsed its command
// line would end with "Address already in use" instead.
struct HeldPort {
  HeldPort() { EXPECT_EQ(socket.bind(0).code, 0); }
  std::string number() const { return std::to_string(socket.local_port()); }
  UdpSocket socket;
};

TEST(CommandLineEndToEnd, HelpGoesToStandardOutputWithStatusZero) {
  const HeldPort held;
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"kestrum", "--help"}, {"kestrum", "-p", held.number(), "-h"}}) {
    const Finished result = run(argv);
    EXPECT_EQ(result.status, 0) << argv.back();
    EXPECT_EQ(result.out, kHelp);
    EXPECT_EQ(result.err, "");
  }
}

TEST(CommandLineEndToEnd, ArgumentErrorsGoToStandardErrorWithStatusOneBeforeBinding) {
  const HeldPort held;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"kestrum", "-p", held.number(), "extra"},
       "Error: `extra` is not expected in this context\n"},
      {{"kestrum", "-p", "80x"}, "Error: couldn't parse `80x`: invalid digit found in string\n"},
      {{"kestrum", "--port", "--verbose"},
       "Error: `--port` requires an argument `NUMBER`, got a flag `--verbose`, try "
       "`--port=--verbose` to use it as\nan argument\n"},
      {{"kestrum", "-p", "\xFF"},
       "Error: couldn't parse `\xEF\xBF\xBD`: \xEF\xBF\xBD is not a valid utf8\n"},
  };
  for (const auto& [argv, expected] : cases) {
    const Finished result = run(argv);
    EXPECT_EQ(result.status, 1) << argv.back();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, expected);
  }
}

TEST(CommandLineEndToEnd, UsageLineNamesTheProgramByTheLastComponentOfArgvZero) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {KESTRUM_BINARY, "Usage: kestrum [-p=NUMBER]"},
      {"/opt/relays/kestrum/", "Usage: kestrum [-p=NUMBER]"},
      {"./kestrum", "Usage: kestrum [-p=NUMBER]"},
      {"bin/\xFF\xFE", "Usage: [-p=NUMBER]"},
      {"", "Usage: [-p=NUMBER]"},
  };
  for (const auto& [argv0, usage] : cases) {
    const Finished result = run({argv0, "-h"});
    EXPECT_EQ(result.status, 0) << argv0;
    EXPECT_EQ(first_line(result.out), usage) << argv0;
  }
}

TEST(CommandLineEndToEnd, FailedWritesStillEndTheProcessWithStatusOne) {
  const HeldPort held;
  const Finished help = run("/bin/sh", {"sh", "-c", "exec \"$0\" -p \"$1\" -h >/dev/full",
                                        KESTRUM_BINARY, held.number()});
  EXPECT_EQ(help.status, 1);
  EXPECT_EQ(help.err, "Error: No space left on device (os error 28)\n");

  const Finished error = run("/bin/sh", {"sh", "-c", "exec \"$0\" -p \"$1\" extra 2>/dev/full",
                                         KESTRUM_BINARY, held.number()});
  EXPECT_EQ(error.status, 1);
  EXPECT_EQ(error.out, "");
}

TEST(CommandLineEndToEnd, ListensOnTheConfiguredPortZero) {
  Child relay = Child::start(KESTRUM_BINARY, {"kestrum", "--port=0"});
  EXPECT_TRUE(relay.wait_for_stderr("Listening on port 0\n")) << relay.err();
}

}  // namespace
}  // namespace kestrum::testing
