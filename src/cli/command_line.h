// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The command line: the listen-port and help options, their help screen and
// the argument errors, as one pure parse plus the wrapper that writes the
// result and ends the process.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cli/options.h"

namespace kestrum {

// One option as the help screen lists it.
struct OptionEntry {
  std::string_view letter;      // the short name, written after one dash
  std::string_view name;        // the long name, written after two dashes
  std::string_view value_name;  // empty when the option takes no value
  std::string_view help;
};

// The description of the command line for `Options`.
struct CommandLine {
  OptionEntry port;
  OptionEntry help;
};

[[nodiscard]] CommandLine options();

// The bytes for standard output: the help screen.
struct HelpScreen {
  std::string text;
};

// The bytes for standard error: "Error: ", the message and a newline.
struct ArgumentError {
  std::string text;
};

using ParseOutcome = std::variant<Options, HelpScreen, ArgumentError>;

// Parses the process arguments `args`, the first (the path the program was
// started by) included, as raw bytes. Any bytes give exactly one outcome.
[[nodiscard]] ParseOutcome parse_command_line(const CommandLine& command_line,
                                              std::span<const std::string_view> args);

// Parses `args` and returns the options; otherwise writes the help screen to
// descriptor 1 and exits with status 0, or writes the argument error to
// descriptor 2 and exits with status 1. When the help screen cannot be
// written, the write's error goes to descriptor 2 as "Error: " and its
// description, and the exit status is 1. `args` is argv without its
// terminating null.
[[nodiscard]] Options parse_or_exit(const CommandLine& command_line, std::span<char* const> args);

}  // namespace kestrum
