#pragma once
// Named threads that can end abnormally ("abort") without ending the process,
// and a mutex that is poisoned when its holder aborts.
#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace tarvex {

// Thrown to end the current thread abnormally. The named-thread helper catches
// it at the top of the thread body, writes the message to stderr and reports
// it to the joiner. On the main thread, `run_main_thread` turns it into a
// non-zero exit.
class ThreadAbort : public std::runtime_error {
 public:
  explicit ThreadAbort(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] void abort_thread(const std::string& message);

// Name of the current thread as given to spawn_thread ("main" on the main
// thread, "<unnamed>" for unnamed threads, empty for threads started elsewhere).
const std::string& current_thread_name();

// Writes the abort line for the current thread to stderr.
void report_thread_abort(const std::string& message);

// Tests make thread starts fail: `refuse` sees the name of every thread
// spawn_thread is asked to start and returns the reason to fail it with, or
// nullopt to start it. An empty function lets every thread start again.
using SpawnRefusal = std::function<std::optional<std::string>(const std::string& name)>;
void set_spawn_refusal_for_testing(SpawnRefusal refuse);

namespace detail {
std::optional<std::string> spawn_refused(const std::string& name);

template <class T>
struct JoinState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::expected<T, std::string>> outcome;
};
template <>
struct JoinState<void> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::expected<void, std::string>> outcome;
};
void set_thread_name(const std::string& name);
}  // namespace detail

// Handle of a spawned thread. join() returns the body's value, or the abort
// message when the thread ended abnormally. Dropping a joinable handle detaches.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(std::thread t, std::shared_ptr<detail::JoinState<T>> s) : thread_(std::move(t)), state_(std::move(s)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& o) noexcept {
    if (this != &o) {
      if (thread_.joinable()) thread_.detach();
      thread_ = std::move(o.thread_);
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~JoinHandle() {
    if (thread_.joinable()) thread_.detach();
  }

  bool joinable() const { return thread_.joinable(); }
  // True once the thread body has returned or aborted.
  bool is_finished() const {
    if (!state_) return true;
    std::lock_guard lk(state_->mu);
    return state_->done;
  }

  std::expected<T, std::string> join() {
    if (thread_.joinable()) thread_.join();
    if (!state_ || !state_->outcome) return std::unexpected(std::string("thread handle is empty"));
    auto out = std::move(*state_->outcome);
    state_.reset();
    return out;
  }
  void detach() {
    if (thread_.joinable()) thread_.detach();
  }

 private:
  std::thread thread_;
  std::shared_ptr<detail::JoinState<T>> state_;
};

// Starts `body` on a new thread named `name` (empty: unnamed). Every ThreadAbort
// or other exception escaping the body ends only that thread: the message goes
// to stderr and to the joiner. Returns an error text when the thread cannot start.
template <class F, class R = std::invoke_result_t<F>>
std::expected<JoinHandle<R>, std::string> spawn_thread(std::string name, F body) {
  if (auto refused = detail::spawn_refused(name)) return std::unexpected(std::move(*refused));
  auto state = std::make_shared<detail::JoinState<R>>();
  try {
    std::thread t([name = std::move(name), body = std::move(body), state]() mutable {
      detail::set_thread_name(name);
      std::optional<std::expected<R, std::string>> outcome;
      try {
        if constexpr (std::is_void_v<R>) {
          body();
          outcome.emplace();
        } else {
          outcome.emplace(body());
        }
      } catch (const ThreadAbort& e) {
        outcome.emplace(std::unexpected(std::string(e.what())));
      } catch (const std::exception& e) {
        report_thread_abort(e.what());
        outcome.emplace(std::unexpected(std::string(e.what())));
      } catch (...) {
        report_thread_abort("unknown exception");
        outcome.emplace(std::unexpected(std::string("unknown exception")));
      }
      std::lock_guard lk(state->mu);
      state->outcome = std::move(outcome);
      state->done = true;
      state->cv.notify_all();
    });
    return JoinHandle<R>(std::move(t), std::move(state));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Runs the main thread's body; an abort there ends the process with status 101.
int run_main_thread(const std::function<int()>& body);

// A mutex guarding a value. A holder that aborts (an exception leaves while the
// guard is alive) poisons it, and every later lock() aborts the locking thread.
template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Mutex& m) : m_(&m), lk_(m.mu_), exceptions_(std::uncaught_exceptions()) {
      if (m.poisoned_) {
        lk_.unlock();
        abort_thread("lock poisoned: a previous holder ended abnormally");
      }
    }
    Guard(Guard&&) = default;
    ~Guard() {
      if (lk_.owns_lock() && std::uncaught_exceptions() > exceptions_) m_->poisoned_ = true;
    }
    T& operator*() { return m_->value_; }
    T* operator->() { return &m_->value_; }

   private:
    Mutex* m_;
    std::unique_lock<std::mutex> lk_;
    int exceptions_;
  };

  Mutex() = default;
  explicit Mutex(T v) : value_(std::move(v)) {}
  Guard lock() { return Guard(*this); }

 private:
  std::mutex mu_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace tarvex
