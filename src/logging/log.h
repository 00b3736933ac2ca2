// The log call: level, target and a message formatted only when the record can
// be written. Every relay message carries the target `kTarget`.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace kestrum {

// Most severe first; the numbers order the levels.
enum class LogLevel : std::uint8_t { error = 1, warn, info, debug, trace };

// The most verbose level let through; `off` lets nothing through.
enum class LevelLimit : std::uint8_t { off = 0, error, warn, info, debug, trace };

inline constexpr std::string_view kTarget = "kestrum";

[[nodiscard]] constexpr bool passes(LogLevel level, LevelLimit limit) {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(limit);
}

namespace detail {

// The process-wide maximum level: `off` until the logger is installed, then
// the most verbose limit of the installed filter. Written once at start-up.
inline LevelLimit max_level = LevelLimit::off;

// Hands a formatted record to the installed logger, which filters and writes it.
void dispatch(LogLevel level, std::string_view target, std::string_view message);

}  // namespace detail

// Writes one record unless `level` exceeds the maximum level, in which case it
// returns after one comparison and formats nothing. Formatting uses a stack
// buffer, so a log call does not allocate for messages under 500 bytes.
template <typename... Args>
void log(LogLevel level, std::string_view target, fmt::format_string<Args...> format,
         Args&&... args) {
  if (!passes(level, detail::max_level)) return;
  fmt::memory_buffer message;
  fmt::format_to(std::back_inserter(message), format, std::forward<Args>(args)...);
  detail::dispatch(level, target, std::string_view(message.data(), message.size()));
}

}  // namespace kestrum
