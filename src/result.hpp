#pragma once
// General error value with a chain of causes, and Result<T> = expected<T, Error>.
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tarvex {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The display form: the outermost message only.
  const std::string& message() const { return message_; }
  // Causes from the nearest to the deepest.
  const std::vector<std::string>& causes() const { return causes_; }

  // Wraps this error as the cause of a new outer message.
  Error context(std::string outer) const& {
    Error e(std::move(outer));
    e.causes_.reserve(causes_.size() + 1);
    e.causes_.push_back(message_);
    e.causes_.insert(e.causes_.end(), causes_.begin(), causes_.end());
    return e;
  }

  // The message and every cause on one line, each joined by ": ".
  std::string chain() const {
    std::string out = message_;
    for (const auto& c : causes_) out += ": " + c;
    return out;
  }

  // The debug form: the message, then the "Caused by:" lines.
  std::string debug() const {
    std::string out = message_;
    if (causes_.empty()) return out;
    out += "\n\nCaused by:";
    if (causes_.size() == 1) {
      out += "\n    " + causes_.front();
    } else {
      for (size_t i = 0; i < causes_.size(); ++i) out += "\n    " + std::to_string(i) + ": " + causes_[i];
    }
    return out;
  }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace tarvex
