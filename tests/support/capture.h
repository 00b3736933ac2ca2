// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Captures what the code under test writes to descriptor 2.
#pragma once

#include <string>
#include <vector>

namespace kestrum::testing {

// Redirects descriptor 2 to a temporary file from construction until `take`
// (or destruction), which restores the original descriptor.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Restores descriptor 2 and returns everything written meanwhile.
  std::string take();

 private:
  int saved_ = -1;
  int file_ = -1;
};

// Splits log output into lines and removes each line's leading "[" and
// timestamp, so that "[2025-03-01T12:00:00Z INFO  kestrum] x" becomes
// "INFO  kestrum] x". A line without a well-formed timestamp is kept whole,
// so that it fails the comparison it appears in.
std::vector<std::string> log_lines(const std::string& output);

// Installs the process-wide logger once for the whole test binary: info level,
// no colour, whatever the environment says.
void ensure_logging();

}  // namespace kestrum::testing
