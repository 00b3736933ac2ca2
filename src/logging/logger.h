// The process-wide logger: set up once, before anything logs.
#pragma once

namespace kestrum {

// Configures logging from the environment, installs the logger and publishes
// the maximum level. Called exactly once, first thing in `main`.
void configure_logging();

}  // namespace kestrum
