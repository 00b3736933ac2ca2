// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Fuzzes the command-line parse: the input, split at each NUL byte, is the
// argument vector, program path first. Every vector must give one outcome of
// the right form (a program name may break the usage line after "Usage:").
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "base/utf8.h"
#include "check.h"
#include "cli/command_line.h"

namespace {

constexpr std::string_view kOptionsList =
    "\n\nAvailable options:\n"
    "    -p, --port=NUMBER  Relay listen port (default 14763)\n"
    "    -h, --help         Prints help information\n"
    "\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrum;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  for (std::size_t start = 0; start <= input.size();) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    args.push_back(input.substr(start, end - start));
    start = end + 1;
  }

  const ParseOutcome outcome = parse_command_line(options(), args);
  if (const auto* error = std::get_if<ArgumentError>(&outcome)) {
    CHECK(error->text.starts_with("Error: ") && error->text.ends_with('\n'));
    CHECK(is_valid_utf8(error->text));
  } else if (const auto* help = std::get_if<HelpScreen>(&outcome)) {
    CHECK(help->text.starts_with("Usage:") && help->text.ends_with(kOptionsList));
    CHECK(is_valid_utf8(help->text));
  }
  return 0;
}
