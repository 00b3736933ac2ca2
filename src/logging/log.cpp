// The installed logger and the set-up that installs it.
#include "logging/log.h"

#include <optional>

#include "logging/logger.h"
#include "logging/output.h"

namespace kestrum {
namespace {

struct Logger {
  LevelLimit limit;
  LogOutput output;
};

// At most one per process, installed by `configure_logging`.
std::optional<Logger> installed;

}  // namespace

void configure_logging() {
  if (installed) return;
  installed.emplace(Logger{.limit = LevelLimit::info, .output = LogOutput()});
  detail::max_level = installed->limit;
}

namespace detail {

void dispatch(LogLevel level, std::string_view target, std::string_view message) {
  if (!installed || !passes(level, installed->limit)) return;
  installed->output.write(level, target, message);
}

}  // namespace detail
}  // namespace kestrum
