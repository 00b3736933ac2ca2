// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// What the library says of itself: its version and its errors' category.
#include "peer/library.h"

#include <string>

namespace kestrum::peer {
namespace {

class Category final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "kestrum-peer"; }
  [[nodiscard]] std::string message(int value) const override {
    return send_error_text(static_cast<SendError>(value));
  }
};

}  // namespace

std::string_view version() { return KESTRUM_VERSION_STRING; }

const std::error_category& error_category() {
  static const Category category;
  return category;
}

}  // namespace kestrum::peer
