// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// What the process sets up before anything else runs, so that its output has
// somewhere safe to go and no operator's habit ends it.
#pragma once

#include <signal.h>

namespace kestrum {

// Opens "/dev/null" for reading and writing on each of descriptors 0, 1 and 2
// that is closed, so that no later descriptor (the socket) can take their
// place; aborts when that fails. Then ignores SIGPIPE, so that writing to a
// pipe whose reader has gone fails with EPIPE instead of ending the process,
// and catches SIGHUP (an operator's "reload"), which would otherwise end the
// process with a status that systemd's Restart=on-failure takes for a clean
// exit: the handler only notes it for `take_hangup`. The relay has nothing to
// reload, so a hangup changes nothing but a log line. Call it first thing in
// the process, while it has one thread.
void prepare_process();

// Whether a SIGHUP has come since the last call.
[[nodiscard]] bool take_hangup();

// While one lives, the calling thread does not take SIGHUP, nor do the
// threads it starts (which keep the mask they start with): start other
// threads under one, so that a hangup always lands on the thread that polls
// `take_hangup` and never interrupts a library's own threads.
class HangupsBlocked {
 public:
  HangupsBlocked();
  HangupsBlocked(const HangupsBlocked&) = delete;
  HangupsBlocked& operator=(const HangupsBlocked&) = delete;
  ~HangupsBlocked();

 private:
  sigset_t previous_;
};

}  // namespace kestrum
