// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "support/capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "logging/logger.h"

namespace kestrum::testing {

StderrCapture::StderrCapture() {
  std::FILE* file = std::tmpfile();
  file_ = ::dup(::fileno(file));
  std::fclose(file);
  saved_ = ::dup(2);
  ::dup2(file_, 2);
}

StderrCapture::~StderrCapture() {
  if (saved_ >= 0) (void)take();
}

std::string StderrCapture::take() {
  ::dup2(saved_, 2);
  ::close(saved_);
  saved_ = -1;
  std::string text;
  char chunk[4096];
  ::lseek(file_, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(file_, chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  ::close(file_);
  file_ = -1;
  return text;
}

std::vector<std::string> log_lines(const std::string& output) {
  static const std::regex header(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )");
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(std::regex_search(line, header) ? line.substr(22) : line);
  }
  return lines;
}

void ensure_logging() {
  // The same plain, info-level logger whatever the developer's environment says.
  static const bool once = (::setenv("KESTRUM_LOG", "info", 1),
                            ::setenv("KESTRUM_LOG_STYLE", "never", 1), configure_logging(), true);
  (void)once;
}

}  // namespace kestrum::testing
