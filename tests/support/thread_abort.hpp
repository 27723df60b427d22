#pragma once
// Checks that code ends the thread it runs on abnormally, as a broken contract
// must, instead of returning or taking the process down.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "thread.hpp"

namespace tarvex::testkit {

// Runs `body` on a new thread named `name`; succeeds when that thread ends
// abnormally with a message containing `text` (any message for an empty text).
template <class F>
::testing::AssertionResult aborts_with(std::string name, F body, std::string_view text = {}) {
  auto handle = spawn_thread(std::move(name), std::move(body));
  if (!handle) return ::testing::AssertionFailure() << "cannot start the thread: " << handle.error();
  auto joined = handle->join();
  if (joined) return ::testing::AssertionFailure() << "the thread ended normally";
  if (joined.error().find(text) == std::string::npos)
    return ::testing::AssertionFailure() << "the thread ended with \"" << joined.error() << "\", not with \"" << text
                                         << "\"";
  return ::testing::AssertionSuccess();
}

}  // namespace tarvex::testkit
