// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "ops/metrics_http.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace kestrum {
namespace {

constexpr std::string_view kNoCache =
    "Cache-Control: no-cache, no-store, must-revalidate, private, max-age=0\r\n"
    "Expires: 0\r\n"
    "Pragma: no-cache\r\n";

// An error reply: "Error CODE: REASON" and `text` as its body. `version` is
// the request's ("1.1"), or "1.0" when the request did not get that far.
std::string error_reply(std::string_view version, int code, std::string_view reason,
                        std::string_view text, std::string_view date) {
  return fmt::format(
      "HTTP/{} {} {}\r\n{}Content-Type: text/plain; charset=utf-8\r\nDate: {}\r\n"
      "Connection: close\r\n\r\nError {}: {}\n{}",
      version, code, reason, kNoCache, date, code, reason, text);
}

std::string malformed(std::string_view date) {
  return error_reply("1.0", 400, "Bad Request", "Malformed message", date);
}

std::string bad_request(std::string_view version, std::string_view date) {
  return error_reply(version, 400, "Bad Request", "Bad request", date);
}

// Where the head in `received` ends, past its blank line ("\r\n\r\n" or
// "\n\n"), or npos.
std::size_t head_end(std::string_view received) {
  for (std::size_t i = 0; i < received.size(); ++i) {
    if (received[i] != '\n') continue;
    if (i + 1 < received.size() && received[i + 1] == '\n') return i + 2;
    if (i + 2 < received.size() && received[i + 1] == '\r' && received[i + 2] == '\n') {
      return i + 3;
    }
  }
  return std::string_view::npos;
}

// Control bytes other than CR and LF make a head malformed; bytes from 0x80
// up are taken as they are.
bool control_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\r' && c != '\n') || byte == 0x7F;
}

// The methods HTTP knows; any other is a bad request, these are 405 on
// /metrics unless GET or HEAD.
bool known_method(std::string_view method) {
  static constexpr std::array<std::string_view, 16> kMethods = {
      "GET",      "HEAD",  "POST",   "PUT",       "DELETE", "OPTIONS", "CONNECT", "PATCH",
      "PROPFIND", "MKCOL", "LOCK",   "UNLOCK",    "MOVE",   "COPY",    "REPORT",  "PROPPATCH",
  };
  return std::find(kMethods.begin(), kMethods.end(), method) != kMethods.end();
}

bool digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of `target` (a "/..." request target) as it names a resource:
// the query cut off, %XX decoded (a % without two hex digits stays), "." and
// empty segments dropped, ".." taking the one before it away. A trailing
// slash stays: "/metrics/" is not "/metrics".
std::string resource_path(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string decoded;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size() && hex_value(target[i + 1]) >= 0 &&
        hex_value(target[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex_value(target[i + 1]) * 16 + hex_value(target[i + 2])));
      i += 2;
    } else {
      decoded.push_back(target[i]);
    }
  }
  std::vector<std::string_view> segments;
  const std::string_view path = decoded;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, slash - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = slash + 1;
  }
  std::string out;
  for (const std::string_view segment : segments) {
    out += '/';
    out += segment;
  }
  if (out.empty() || path.ends_with('/')) out += '/';
  return out;
}

// The next line of `head` from `at` (without its CR LF or LF); moves `at`
// past it.
std::string_view next_line(std::string_view head, std::size_t& at) {
  const std::size_t newline = std::min(head.find('\n', at), head.size());
  std::string_view line = head.substr(at, newline - at);
  if (line.ends_with('\r')) line.remove_suffix(1);
  at = newline + 1;
  return line;
}

// The reply to a complete head, without its blank line.
std::string reply_to_head(std::string_view head, std::string_view date,
                          absl::FunctionRef<std::string()> exposition) {
  // Blank lines and spaces before the request line are skipped.
  const std::size_t first = head.find_first_not_of("\r\n ");
  if (first == std::string_view::npos) return bad_request("1.0", date);
  std::size_t at = first;
  const std::string_view request_line = next_line(head, at);

  // METHOD TARGET HTTP/VERSION, with one or more spaces between them.
  std::array<std::string_view, 3> words;
  std::size_t count = 0, i = 0;
  while (i < request_line.size()) {
    const std::size_t end = std::min(request_line.find(' ', i), request_line.size());
    if (count == words.size()) return bad_request("1.0", date);
    words[count++] = request_line.substr(i, end - i);
    i = request_line.find_first_not_of(' ', end);
    if (i == std::string_view::npos) {
      if (end != request_line.size()) return bad_request("1.0", date);  // trailing spaces
      break;
    }
  }
  if (count != 3 || !words[2].starts_with("HTTP/")) return bad_request("1.0", date);
  const std::string_view method = words[0], target = words[1];
  const std::string_view version = words[2].substr(5);
  if (version != "1.0" && version != "1.1") {
    const std::size_t dot = version.find('.');
    if (dot == std::string_view::npos || !digits(version.substr(0, dot)) ||
        !digits(version.substr(dot + 1)) || version.size() > 7) {
      return bad_request("1.0", date);
    }
    return error_reply(version, 505, "HTTP Version not supported",
                       fmt::format("Bad HTTP version: [{}]", version), date);
  }
  if (!known_method(method)) return bad_request(version, date);

  bool bad_length = false;
  while (at < head.size()) {
    const std::string_view line = next_line(head, at);
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return bad_request(version, date);
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    if (name != "content-length") continue;
    std::string_view value = line.substr(colon + 1);
    value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
    value = value.substr(0, value.find_last_not_of(' ') + 1);
    bad_length = bad_length || !digits(value);
  }
  if (bad_length) return error_reply(version, 411, "Length Required", "Bad request", date);
  // "*" (of OPTIONS) and an absolute target ask for a proxy: closed without
  // a word; any other target that is not a path is a bad request.
  if (target == "*" || target.find("://") != std::string_view::npos) return std::string();
  if (!target.starts_with('/')) return error_reply(version, 400, "Bad Request", "Invalid URI", date);

  if (resource_path(target) != "/metrics") {
    return error_reply(version, 404, "Not Found", "Not Found", date);
  }
  if (method != "GET" && method != "HEAD") {
    return error_reply(version, 405, "Method Not Allowed", "Only GET and HEAD are served here.\n",
                       date);
  }
  const std::string body = exposition();
  std::string reply = fmt::format(
      "HTTP/{} 200 OK\r\n{}Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
      "Content-Length: {}\r\nDate: {}\r\nConnection: close\r\n\r\n",
      version, kNoCache, body.size(), date);
  if (method == "GET") reply += body;
  return reply;
}

}  // namespace

std::optional<std::string> reply_to_request(std::string_view received, bool ended,
                                            std::string_view date,
                                            absl::FunctionRef<std::string()> exposition) {
  const std::size_t end = head_end(received);
  const std::string_view head = received.substr(0, end);
  if (std::any_of(head.begin(), head.end(), control_byte)) return malformed(date);
  if (end == std::string_view::npos) {
    if (received.size() >= kMaxRequestHead) return malformed(date);
    if (!ended) return std::nullopt;
    if (received.empty()) return std::string();
    return malformed(date);
  }
  if (end > kMaxRequestHead) return malformed(date);
  return reply_to_head(head, date, exposition);
}

std::string over_cap_reply(bool address_full, std::string_view date) {
  return error_reply("1.0", 503, "Service Unavailable",
                     address_full ? "Too many connections from this address\n"
                                  : "Too many connections\n",
                     date);
}

std::string http_date(std::time_t time) {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  ::gmtime_r(&time, &utc);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT",
                     kDays[static_cast<std::size_t>(utc.tm_wday)],
                     utc.tm_mday, kMonths[static_cast<std::size_t>(utc.tm_mon)],
                     utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

ConnectionCaps::Admission ConnectionCaps::take(std::uint32_t address) {
  if (open_ >= total_) return Admission::server_full;
  std::size_t& count = by_address_[address];
  if (count >= per_address_) return Admission::address_full;
  ++count;
  ++open_;
  return Admission::taken;
}

void ConnectionCaps::release(std::uint32_t address) {
  const auto it = by_address_.find(address);
  if (it == by_address_.end() || it->second == 0) return;
  --open_;
  if (--it->second == 0) by_address_.erase(it);
}

}  // namespace kestrum
