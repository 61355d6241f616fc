#pragma once

#include <atomic>
#include <coroutine>
#include <exception>
#include <utility>

namespace kestravel {

/// A task without a result that starts at once: calling the coroutine runs its body on the
/// caller's thread up to the first wait that does not end at once. It ends exactly once, and
/// the coroutine awaiting it resumes on the thread that ends it. Move-only; it owns the frame.
class [[nodiscard]] Task {
 public:
  class promise_type;

 private:
  using Handle = std::coroutine_handle<promise_type>;

 public:
  class promise_type {
   public:
    Task get_return_object() noexcept { return Task{Handle::from_promise(*this)}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept { return FinalAwaiter{}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { failure_ = std::current_exception(); }

   private:
    friend class Task;

    struct FinalAwaiter {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(Handle self) noexcept {
        // acq_rel: publishes the failure to the awaiter and sees the continuation it stored.
        void* const previous = self.promise().state_.exchange(self.address(), std::memory_order_acq_rel);
        if (previous == nullptr) return std::noop_coroutine();
        return std::coroutine_handle<>::from_address(previous);
      }
      void await_resume() noexcept {}
    };

    // Null while running; the task's own frame address once ended; otherwise the awaiting
    // coroutine's address. Whichever of the end and the await comes second acts.
    std::atomic<void*> state_{nullptr};
    std::exception_ptr failure_;
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  /// Whether the task has ended.
  bool IsReady() const noexcept {
    return handle_.promise().state_.load(std::memory_order_acquire) == handle_.address();
  }

  /// Awaiting resumes the awaiting coroutine when the task ends (at once when it has), and
  /// raises the failure that ended it, if any.
  auto operator co_await() && noexcept {
    struct Awaiter {
      Handle handle;
      bool await_ready() noexcept { return handle.promise().state_.load(std::memory_order_acquire) == handle.address(); }
      bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
        void* const previous = handle.promise().state_.exchange(awaiting.address(), std::memory_order_acq_rel);
        return previous == nullptr;  // false: the task ended meanwhile, so go on at once
      }
      void await_resume() {
        if (handle.promise().failure_) std::rethrow_exception(handle.promise().failure_);
      }
    };
    return Awaiter{handle_};
  }

 private:
  explicit Task(Handle handle) noexcept : handle_(handle) {}

  Handle handle_;
};

/// A coroutine that nobody awaits: it starts at once and frees itself when it ends.
struct DetachedTask {
  struct promise_type {
    DetachedTask get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

}  // namespace kestravel
