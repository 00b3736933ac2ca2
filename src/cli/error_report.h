// The one way the relay gives up: an operating-system error carried out of
// `main` and reported by the process's top level.
#pragma once

#include <string>

namespace kestrum {

struct ErrorReport {
  int error;  // errno right after the failing system call
};

// Wraps the errno of a failing socket call. Called at the failing call.
[[nodiscard]] ErrorReport wrap_os_error(int error);

// "Error: ", the C library's description of the error, " (os error N)" and a
// newline.
[[nodiscard]] std::string render_report(const ErrorReport& report);

// Writes the report to descriptor 2; a failed write is dropped silently.
void write_report(const ErrorReport& report);

}  // namespace kestrum
