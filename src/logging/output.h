// The line writer: turns each admitted record into one line on standard error.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "logging/log.h"

namespace kestrum {

// Appends the line for one record to `line`: "[", the UTC timestamp of
// `seconds` (RFC 3339, whole seconds), the level padded to five, the target
// unless it is empty, "] ", the message with each line feed followed by a
// four-space indent, and a line feed.
void compose_line(std::string& line, std::time_t seconds, LogLevel level, std::string_view target,
                  std::string_view message);

// Owns the line buffer, which is reused for every record. Lives from logger
// set-up to the end of the process.
class LogOutput {
 public:
  LogOutput();

  // Writes one line to descriptor 2 with one write-all, under the lock of the
  // standard error stream. A failed write loses the rest of the line and is
  // not reported.
  void write(LogLevel level, std::string_view target, std::string_view message);

 private:
  std::string line_;
};

}  // namespace kestrum
