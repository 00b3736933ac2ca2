#include "cli/error_report.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "logging/write_all.h"

// The XSI form of strerror_r, which fills the caller's buffer. glibc exports it
// under this name when, as in C++, the GNU variant is declared as strerror_r.
extern "C" int __xpg_strerror_r(int error, char* buffer, std::size_t size) noexcept;

namespace kestrum {
namespace {

std::string os_error_message(int error) {
  std::array<char, 128> buffer{};
  (void)__xpg_strerror_r(error, buffer.data(), buffer.size());
  return fmt::format("{} (os error {})", buffer.data(), error);
}

}  // namespace

ErrorReport wrap_os_error(int error) { return ErrorReport{.error = error}; }

std::string render_report(const ErrorReport& report) {
  return fmt::format("Error: {}\n", os_error_message(report.error));
}

void write_report(const ErrorReport& report) { (void)write_all(2, render_report(report)); }

}  // namespace kestrum
