#pragma once
// General error value with a chain of causes, and Result<T> = expected<T, Error>.
#include <any>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarvex {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error made from a typed value (one of the few typed errors), whose
  // display text is the message. The value travels with every context()
  // added around it, so a caller can still tell it among the causes.
  template <class T>
  static Error typed(T value, std::string message) {
    Error e(std::move(message));
    e.typed_ = std::make_shared<const std::any>(std::move(value));
    return e;
  }

  // The typed value among this error and its causes, when it is a T.
  template <class T>
  const T* find_typed() const {
    return typed_ ? std::any_cast<T>(typed_.get()) : nullptr;
  }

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
    e.typed_ = typed_;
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

  // Errors compare by their texts.
  bool operator==(const Error& other) const { return message_ == other.message_ && causes_ == other.causes_; }

 private:
  std::string message_;
  std::vector<std::string> causes_;
  std::shared_ptr<const std::any> typed_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace tarvex
