// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Fuzzes the escape filter on any bytes: what it keeps is an ordered, non-
// overlapping selection of the line's bytes with no ESC and no dropped control
// left, filtering that again changes nothing, and text after whatever ends a
// sequence is kept, whatever came before it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "logging/escape_filter.h"

namespace {

// The runs of `line` joined, each checked to be a non-empty view into the
// line after the one before it.
std::string filtered(std::string_view line) {
  kestrum::EscapeFilter filter(line);
  std::string kept;
  const char* after_previous = line.data();
  for (std::string_view run = filter.next_run(); !run.empty(); run = filter.next_run()) {
    CHECK(run.data() >= after_previous && run.data() + run.size() <= line.data() + line.size());
    after_previous = run.data() + run.size();
    kept += run;
  }
  CHECK(filter.next_run().empty());
  return kept;
}

bool is_dropped_control(unsigned char byte) {
  return (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\f' && byte != '\r') ||
         byte == 0x7F;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::string kept = filtered(line);
  for (const char c : kept) CHECK(!is_dropped_control(static_cast<unsigned char>(c)));
  CHECK(filtered(kept) == kept);

  // Whatever the line leaves open, a line feed, a CAN or a complete CSI
  // sequence ends it, and the text after it is kept as it stands.
  constexpr std::string_view kText = "client 127.0.0.1:500 (nat=601) \xc3\xa9\t\r";
  CHECK(filtered(kText) == kText);
  for (const std::string_view end : {"\n", "\x18", "\x1b[0m"}) {
    const std::string kept_end = end == "\n" ? "\n" : "";
    CHECK(filtered(std::string(line) + std::string(end) + std::string(kText)) ==
          kept + kept_end + std::string(kText));
  }
  return 0;
}
