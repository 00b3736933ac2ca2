// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "cli/error_report.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <boost/stacktrace.hpp>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/os_error.h"
#include "base/utf8.h"
#include "base/write_all.h"
#include "logging/journal.h"

namespace kestrum {
namespace {

// "0" disables, anything else enables; nullopt when `value` cannot decide.
std::optional<bool> trace_setting(const char* value) {
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string_view(value) != "0";
}

StackTrace symbolize(const boost::stacktrace::stacktrace& frames) {
  StackTrace trace;
  trace.reserve(frames.size());
  for (const boost::stacktrace::frame& frame : frames) {
    trace.push_back({.name = frame.name(),
                     .file = frame.source_file(),
                     .line = static_cast<std::uint32_t>(frame.source_line())});
  }
  return trace;
}

// `file` as shown in a location line: "./" and the rest when it lies under
// `cwd`, otherwise unchanged.
std::string_view shown_path(std::string_view file, std::string_view cwd, std::string& scratch) {
  if (cwd.empty() || !file.starts_with('/') || !file.starts_with(cwd)) return file;
  std::string_view rest = file.substr(cwd.size());
  if (!cwd.ends_with('/')) {
    if (!rest.starts_with('/')) return file;  // "/a/bc" is not under "/a/b"
    rest.remove_prefix(1);
  }
  scratch = "./";
  scratch += rest;
  return scratch;
}

std::string current_directory() {
  std::array<char, 4096> buffer{};
  return ::getcwd(buffer.data(), buffer.size()) != nullptr ? std::string(buffer.data())
                                                           : std::string();
}

}  // namespace

bool trace_enabled(const EnvLookup& getenv) {
  if (const auto error_setting = trace_setting(getenv("KESTRUM_ERROR_BACKTRACE"))) {
    return *error_setting;
  }
  return trace_setting(getenv("KESTRUM_BACKTRACE")).value_or(false);
}

// Not inlined, so that this function is a frame of its own and the trace's
// first entry.
[[gnu::noinline]] ErrorReport wrap_os_error(int error) {
  static const bool capture =
      trace_enabled([](const char* name) -> const char* { return std::getenv(name); });
  if (!capture) return ErrorReport{.error = error, .trace = {}};
  // The walk leaves out its own frames and starts at the caller of the
  // constructor, which is inlined here: this function.
  return ErrorReport{.error = error, .trace = symbolize(boost::stacktrace::stacktrace())};
}

std::string render_trace(const StackTrace& trace, std::string_view cwd) {
  std::string text;
  std::string scratch;
  for (std::size_t number = 0; number < trace.size(); ++number) {
    const TraceEntry& entry = trace[number];
    fmt::format_to(std::back_inserter(text), "{:>4}: {}\n", number,
                   entry.name.empty() ? "<unknown>" : entry.name);
    if (entry.file.empty() || entry.line == 0) continue;
    fmt::format_to(std::back_inserter(text), "             at {}:{}",
                   shown_path(entry.file, cwd, scratch), entry.line);
    if (entry.column != 0) fmt::format_to(std::back_inserter(text), ":{}", entry.column);
    text += '\n';
  }
  text.erase(text.find_last_not_of(" \t\n\v\f\r") + 1);
  return text;
}

std::string render_report(const ErrorReport& report, std::string_view cwd) {
  std::string text = "Error: " + os_error_message(report.error);
  if (!report.trace.empty()) text += "\n\nStack backtrace:\n" + render_trace(report.trace, cwd);
  text += '\n';
  return text;
}

void write_report(const ErrorReport& report) {
  (void)write_all(2, for_stderr(render_report(report, current_directory()), kErrorPriority));
}

}  // namespace kestrum
