// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Standard error as the systemd journal. journald takes a "<N>" at the start
// of a line as that line's syslog priority and strips it, so when descriptor 2
// is the journal's stream every line written there begins with one; anywhere
// else nothing is added and the bytes are as they would be without a journal.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace kestrum {

// journald's level prefixes for the syslog priorities the program writes at.
inline constexpr std::string_view kErrorPriority = "<3>";
inline constexpr std::string_view kWarningPriority = "<4>";
inline constexpr std::string_view kInfoPriority = "<6>";
inline constexpr std::string_view kDebugPriority = "<7>";

// Whether `journal_stream`, a value of JOURNAL_STREAM ("DEVICE:INODE" in
// decimal, as systemd sets it when it connects standard output or error to
// the journal), names the file with `device` and `inode`.
[[nodiscard]] bool names_file(std::string_view journal_stream, dev_t device, ino_t inode);

// Whether descriptor 2 is the file that JOURNAL_STREAM names. Decided at the
// first call and kept for the process.
[[nodiscard]] bool stderr_is_journal();

// Appends `text` to `out` with `prefix` at the start of each of its lines; a
// final line feed starts no new line.
void append_prefixed_lines(std::string& out, std::string_view text, std::string_view prefix);

// `text` as it is written to standard error: each line prefixed with
// `priority` when standard error is the journal, otherwise unchanged.
[[nodiscard]] std::string for_stderr(std::string_view text, std::string_view priority);

}  // namespace kestrum
