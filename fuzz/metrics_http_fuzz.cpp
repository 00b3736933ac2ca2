// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Fuzzes the metrics listener's reading of a request: any bytes, received
// whole or cut in two, with the client done or not. The first input byte
// picks whether the client has ended and how long the exposition is, the
// second where the bytes are cut; the rest is what the client sent.
//
// Checked: a reply comes once the client is done, and never depends on
// whether it is done once it has come, nor on where the bytes were cut; a
// head is answered as soon as its blank line has come, and one over the cap,
// holding a control byte or cut short is malformed, while a client that sent
// nothing gets a silent close; every reply is the head the listener writes,
// byte for byte, for its status, and its body; a 200 is for GET or HEAD,
// gathers the figures once, and carries them whole (HEAD: only their
// length), and no other reply gathers them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "ops/metrics_http.h"

namespace {

constexpr std::string_view kDate = "Thu, 17 Dec 2026 18:04:07 GMT";

constexpr std::string_view kNoCache =
    "Cache-Control: no-cache, no-store, must-revalidate, private, max-age=0\r\n"
    "Expires: 0\r\n"
    "Pragma: no-cache\r\n";

// Figures whose text holds what a reader might take for the head's end.
std::string exposition_of(std::size_t length) {
  constexpr std::string_view kPattern = "kestrum_clients 1\r\n\r\nHTTP/1.1 200 OK\n";
  std::string body;
  while (body.size() < length) body += kPattern;
  body.resize(length);
  return body;
}

struct Reply {
  std::optional<std::string> text;
  int gathered = 0;  // how often the figures were asked for
};

Reply reply(std::string_view received, bool ended, const std::string& exposition) {
  Reply out;
  out.text = kestrum::reply_to_request(received, ended, kDate, [&] {
    ++out.gathered;
    return exposition;
  });
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The method of the request line, as the reader skips blank lines and
// spaces before it.
std::string_view method_of(std::string_view received) {
  const std::size_t first = received.find_first_not_of("\r\n ");
  if (first == std::string_view::npos) return {};
  received.remove_prefix(first);
  return received.substr(0, received.find(' '));
}

std::string_view reason_of(int code) {
  switch (code) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 505:
      return "HTTP Version not supported";
    default:
      return {};
  }
}

// One reply, checked against what the listener writes for its status.
void check_reply(const std::string& text, int gathered, std::string_view received,
                 const std::string& exposition) {
  CHECK(gathered <= 1);
  if (text.empty()) {  // a silent close
    CHECK(gathered == 0);
    return;
  }
  // "HTTP/" DIGITS "." DIGITS " " CODE " "
  CHECK(text.starts_with("HTTP/"));
  std::size_t at = 5;
  const std::size_t major = at;
  while (at < text.size() && is_digit(text[at])) ++at;
  CHECK(at > major && at < text.size() && text[at] == '.');
  const std::size_t minor = ++at;
  while (at < text.size() && is_digit(text[at])) ++at;
  CHECK(at > minor);
  const std::string_view version = std::string_view(text).substr(5, at - 5);
  CHECK(version.size() <= 7);
  CHECK(at + 5 <= text.size() && text[at] == ' ' && text[at + 4] == ' ');
  CHECK(is_digit(text[at + 1]) && is_digit(text[at + 2]) && is_digit(text[at + 3]));
  const int code = (text[at + 1] - '0') * 100 + (text[at + 2] - '0') * 10 + (text[at + 3] - '0');
  // Only a reply to a version it does not speak names another than 1.x.
  CHECK(code == 505 || version == "1.0" || version == "1.1");
  CHECK(code != 505 || (version != "1.0" && version != "1.1"));

  const std::size_t split = text.find("\r\n\r\n");
  CHECK(split != std::string::npos);
  const std::string_view head = std::string_view(text).substr(0, split + 4);
  const std::string_view body = std::string_view(text).substr(split + 4);

  if (code == 200) {
    CHECK(gathered == 1);
    const std::string_view method = method_of(received);
    CHECK(method == "GET" || method == "HEAD");
    const std::string expected_head =
        "HTTP/" + std::string(version) + " 200 OK\r\n" + std::string(kNoCache) +
        "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: " +
        std::to_string(exposition.size()) + "\r\nDate: " + std::string(kDate) +
        "\r\nConnection: close\r\n\r\n";
    CHECK(head == expected_head);
    CHECK(body == (method == "HEAD" ? std::string_view() : std::string_view(exposition)));
    return;
  }

  CHECK(gathered == 0);
  const std::string_view reason = reason_of(code);
  CHECK(!reason.empty());
  const std::string expected_head =
      "HTTP/" + std::string(version) + " " + std::to_string(code) + " " + std::string(reason) +
      "\r\n" + std::string(kNoCache) +
      "Content-Type: text/plain; charset=utf-8\r\nDate: " + std::string(kDate) +
      "\r\nConnection: close\r\n\r\n";
  CHECK(head == expected_head);
  const std::string first_line =
      "Error " + std::to_string(code) + ": " + std::string(reason) + "\n";
  CHECK(body.starts_with(first_line));
  const std::string_view said = body.substr(first_line.size());
  switch (code) {
    case 400:
      CHECK(said == "Malformed message" || said == "Bad request" || said == "Invalid URI");
      CHECK(said != "Malformed message" || version == "1.0");
      break;
    case 404:
      CHECK(said == "Not Found");
      break;
    case 405:
      CHECK(said == "Only GET and HEAD are served here.\n");
      break;
    case 411:
      CHECK(said == "Bad request");
      break;
    case 505:
      CHECK(said == "Bad HTTP version: [" + std::string(version) + "]");
      break;
  }
  // No Content-Length on an error: the close ends its body.
  CHECK(head.find("Content-Length") == std::string_view::npos);
}

// The answer to `received` with the client done or not, checked.
std::optional<std::string> answer(std::string_view received, bool ended,
                                  const std::string& exposition) {
  const Reply got = reply(received, ended, exposition);
  if (!got.text) {
    CHECK(!ended);
    CHECK(got.gathered == 0);
    CHECK(received.size() < kestrum::kMaxRequestHead);
    return std::nullopt;
  }
  check_reply(*got.text, got.gathered, received, exposition);
  return got.text;
}

// Where the head in `received` ends, past its first blank line (LF LF or
// LF CR LF), or npos.
std::size_t blank_line_end(std::string_view received) {
  const std::size_t lf = received.find("\n\n");
  const std::size_t crlf = received.find("\n\r\n");
  if (lf == std::string_view::npos && crlf == std::string_view::npos) return std::string_view::npos;
  return lf <= crlf ? lf + 2 : crlf + 3;
}

// Control bytes other than CR and LF; bytes from 0x80 up are text.
bool has_control(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\r' && c != '\n') || byte == 0x7F) return true;
  }
  return false;
}

bool is_malformed(const std::optional<std::string>& reply) {
  return reply && reply->starts_with("HTTP/1.0 400 Bad Request\r\n") &&
         reply->ends_with("\r\n\r\nError 400: Bad Request\nMalformed message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool ended = (data[0] & 1) != 0;
  const std::string exposition = exposition_of(static_cast<std::size_t>(data[0] >> 1) * 11);
  const std::string_view received(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t cut = received.size() * data[1] / 256;

  const std::optional<std::string> waiting = answer(received, false, exposition);
  const std::optional<std::string> done = answer(received, true, exposition);
  if (waiting) {
    // A head that has come whole is answered the same, done or not.
    CHECK(done == waiting);
  } else if (received.empty()) {
    CHECK(done == std::string());
  } else {
    CHECK(is_malformed(done));  // a head cut short
  }

  // A head is answered as soon as its blank line has come; one that has not
  // ended within the cap, or holds a control byte, is malformed.
  const std::size_t end = blank_line_end(received);
  const std::string_view head = received.substr(0, end);
  if (end != std::string_view::npos) CHECK(waiting);
  if (has_control(head) || (end != std::string_view::npos && end > kestrum::kMaxRequestHead)) {
    CHECK(is_malformed(waiting));
  } else if (end == std::string_view::npos) {
    CHECK(!waiting || is_malformed(waiting));  // full without its end
  }

  // The bytes as they might have come in two reads: an answer to the first
  // part (the listener sent it and closed) is the answer to the whole.
  const std::string_view first = received.substr(0, cut);
  const std::optional<std::string> early = answer(first, ended, exposition);
  if (!ended && early) CHECK(early == waiting);
  return 0;
}
