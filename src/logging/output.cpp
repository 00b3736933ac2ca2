#include "logging/output.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>

#include "logging/write_all.h"

namespace kestrum {
namespace {

constexpr std::array<std::string_view, 6> kLevelFields = {"", "ERROR", "WARN ", "INFO ", "DEBUG",
                                                          "TRACE"};

void append_timestamp(std::string& line, std::time_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds instant{seconds{unix_seconds}};
  const auto day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss time{instant - day};
  fmt::format_to(std::back_inserter(line), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z",
                 static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(),
                 time.seconds().count());
}

}  // namespace

void compose_line(std::string& line, std::time_t seconds, LogLevel level, std::string_view target,
                  std::string_view message) {
  line += '[';
  append_timestamp(line, seconds);
  line += ' ';
  line += kLevelFields[static_cast<std::size_t>(level)];
  if (!target.empty()) {
    line += ' ';
    line += target;
  }
  line += "] ";
  for (const char c : message) {
    line += c;
    if (c == '\n') line += "    ";
  }
  line += '\n';
}

LogOutput::LogOutput() { line_.reserve(256); }

void LogOutput::write(LogLevel level, std::string_view target, std::string_view message) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  compose_line(line_, now.tv_sec, level, target, message);
  ::flockfile(stderr);
  (void)write_all(2, line_);
  ::funlockfile(stderr);
  line_.clear();
}

}  // namespace kestrum
