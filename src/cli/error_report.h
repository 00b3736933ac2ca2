// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The one way the relay gives up: an operating-system error carried out of
// `main`, with the call stack where it was wrapped when the environment asks
// for one, and the report that the process's top level writes for it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

// One symbol entry of a stack frame. Empty strings and zero numbers stand for
// what the symbolizer does not know.
struct TraceEntry {
  std::string name{};        // demangled function name
  std::string file{};        // source file path
  std::uint32_t line = 0;    // from 1
  std::uint32_t column = 0;  // from 1
};

// Innermost first, starting at the routine that wrapped the error. Empty when
// capture is off or the stack walk found nothing.
using StackTrace = std::vector<TraceEntry>;

struct ErrorReport {
  int error;  // errno right after the failing system call
  StackTrace trace;
};

// Reads one environment variable: its value, or nullptr when it is not set.
using EnvLookup = std::function<const char*(const char* name)>;

// Whether wrapping captures the call stack. KESTRUM_ERROR_BACKTRACE decides
// alone when it is set to valid UTF-8, otherwise KESTRUM_BACKTRACE under the
// same condition: exactly "0" means no, any other value (the empty one too)
// yes. Neither usable means no.
[[nodiscard]] bool trace_enabled(const EnvLookup& getenv);

// Wraps the errno of a failing socket call. Call it at the failing call: when
// the process environment enables capture (decided at the first call and kept
// for the process), the trace starts at this function and runs outward.
[[nodiscard]] ErrorReport wrap_os_error(int error);

// The numbered entries of `trace`, with trailing whitespace removed. Absolute
// paths under `cwd` are shown as "./" and the rest of the path.
[[nodiscard]] std::string render_trace(const StackTrace& trace, std::string_view cwd);

// The whole fatal error report, ending in one newline; `cwd` as for
// `render_trace`.
[[nodiscard]] std::string render_report(const ErrorReport& report, std::string_view cwd);

// Renders the report against the current working directory and writes it to
// descriptor 2, each line prefixed with "<3>" when that is the journal. A
// closed descriptor drops it; any other write error abandons the rest of it
// silently.
void write_report(const ErrorReport& report);

}  // namespace kestrum
