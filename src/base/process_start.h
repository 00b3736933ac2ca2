// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// What the process sets up before anything else runs, so that its output has
// somewhere safe to go.
#pragma once

namespace kestrum {

// Opens "/dev/null" for reading and writing on each of descriptors 0, 1 and 2
// that is closed, so that no later descriptor (the socket) can take their
// place; aborts when that fails. Then ignores SIGPIPE, so that writing to a
// pipe whose reader has gone fails with EPIPE instead of ending the process.
// Call it first thing in the process, while it has one thread.
void prepare_process();

}  // namespace kestrum
