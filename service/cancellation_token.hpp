#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <utility>

namespace kestravel {

namespace detail {

class CancellationState;

/// What a registration is to the state: a place in its list and the callback to run.
class RegistrationNode {
 protected:
  using Run = void (*)(RegistrationNode*) noexcept;

  explicit RegistrationNode(Run run) noexcept : run_(run) {}

  /// The state while the callback is registered or has been taken off the list by a request;
  /// null when the registration never entered a list.
  CancellationState* state_ = nullptr;

 private:
  friend class CancellationState;

  Run run_;
  RegistrationNode* previous_ = nullptr;  // previous_ and next_ are the state's, under its lock
  RegistrationNode* next_ = nullptr;
};

/// What a source, its copies and its tokens share: whether cancellation was requested and
/// the registered callbacks. Counted by every source, token and listed registration.
class CancellationState {
 public:
  /// Raises std::bad_alloc when there is no memory for it.
  static CancellationState* Make() { return new CancellationState; }

  void AddReference() noexcept { references_.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept {
    // acq_rel: the last owner sees every other owner's use before it deletes.
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  bool IsCancellationRequested() const noexcept { return requested_.load(std::memory_order_acquire); }

  /// Makes the request and runs the callbacks listed then, one at a time, on this thread.
  /// False when cancellation was requested already.
  bool RequestCancellation() noexcept;

  /// Lists `node`, taking a reference for it. False, listing nothing, when cancellation was
  /// requested already: the caller then runs the callback itself.
  bool Register(RegistrationNode* node) noexcept;

  /// Takes `node` off the list. When a request took it off already and runs its callback on
  /// another thread now, waits for the callback to return; never on the requesting thread,
  /// the callback's own.
  void Deregister(RegistrationNode* node) noexcept;

 private:
  CancellationState() = default;

  // A spin lock: it is held for a few pointer moves only, never across a callback, and it
  // cannot fail, as a mutex could where the runtime makes one on its first use.
  void Lock() noexcept;
  void Unlock() noexcept { locked_.clear(std::memory_order_release); }

  /// Under the lock: a listed node has a previous one, or is the head.
  bool IsListed(const RegistrationNode* node) const noexcept { return node->previous_ != nullptr || node == head_; }
  void Unlist(RegistrationNode* node) noexcept;

  std::atomic<std::uint32_t> references_{1};
  std::atomic<bool> requested_{false};
  std::atomic_flag locked_;
  // The callback that the request runs now: set under the lock as the request takes it off the
  // list, cleared (release) once it has returned.
  std::atomic<RegistrationNode*> running_{nullptr};
  // Under the lock.
  RegistrationNode* head_ = nullptr;
  std::thread::id requester_;
};

/// A counted reference to a state, or none.
class StateReference {
 public:
  StateReference() noexcept = default;
  explicit StateReference(CancellationState* adopted) noexcept : state_(adopted) {}
  StateReference(const StateReference& other) noexcept : state_(other.state_) {
    if (state_ != nullptr) state_->AddReference();
  }
  StateReference(StateReference&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  StateReference& operator=(StateReference other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~StateReference() {
    if (state_ != nullptr) state_->Release();
  }

  CancellationState* Get() const noexcept { return state_; }
  friend bool operator==(const StateReference&, const StateReference&) noexcept = default;

 private:
  CancellationState* state_ = nullptr;
};

}  // namespace detail

/// What an effect gets of its slot's source: it tells whether cancellation was requested, and
/// a wait registers on it to be told when that happens. It stays usable after every source has
/// been released and keeps its answer. A default token is never cancelled.
class CancellationToken {
 public:
  CancellationToken() noexcept = default;

  bool IsCancellationRequested() const noexcept {
    return state_.Get() != nullptr && state_.Get()->IsCancellationRequested();
  }

 private:
  friend class CancellationSource;
  template <typename Callback>
  friend class CancellationRegistration;

  explicit CancellationToken(detail::StateReference state) noexcept : state_(std::move(state)) {}

  detail::StateReference state_;
};

/// A slot's cancellation source. Copies share one state; a default source is empty: it has no
/// state, no token that it could cancel, and a request does nothing.
class CancellationSource {
 public:
  CancellationSource() noexcept = default;

  /// A new source, not cancelled. Raises std::bad_alloc when there is no memory for it.
  static CancellationSource Create() { return CancellationSource(detail::CancellationState::Make()); }

  /// Whether the source has a state, that is, was made by Create.
  bool CanBeCancelled() const noexcept { return state_.Get() != nullptr; }

  bool IsCancellationRequested() const noexcept {
    return state_.Get() != nullptr && state_.Get()->IsCancellationRequested();
  }

  CancellationToken Token() const noexcept { return CancellationToken(state_); }

  /// Requests cancellation, and runs the callbacks registered on the tokens by then, one after
  /// the other, on this thread, before it returns; a registration made from now on runs its
  /// callback at once instead. True for the call that made the request; false when it had been
  /// made already or the source is empty.
  bool RequestCancellation() noexcept { return state_.Get() != nullptr && state_.Get()->RequestCancellation(); }

  friend bool operator==(const CancellationSource&, const CancellationSource&) noexcept = default;

 private:
  explicit CancellationSource(detail::CancellationState* adopted) noexcept : state_(adopted) {}

  detail::StateReference state_;
};

/// Registers `callback` on a token for the registration's lifetime. It runs at most once: on
/// the thread that requests cancellation, during the request; or in the constructor, on the
/// constructing thread, when cancellation was requested already. The callback must not raise.
///
/// The destructor takes the callback off the list. If a request on another thread runs the
/// callback at that moment, the destructor waits, spinning and yielding, until it has returned,
/// so nothing the callback uses is destroyed under it; destroyed from the callback itself, it
/// returns at once. The wait is a poll that cannot miss the callback's end, and it lasts only
/// as long as the callback, so callbacks must be short. (std::stop_callback waits there on a
/// semaphore, which MinGW's runtime, having no futex, builds on atomic waits that can lose the
/// wake-up: the destructor then never returns.)
template <typename Callback>
class CancellationRegistration : detail::RegistrationNode {
  static_assert(std::is_nothrow_invocable_v<Callback&>, "a cancellation callback must not raise");

 public:
  CancellationRegistration(const CancellationToken& token, Callback callback) noexcept(
      std::is_nothrow_move_constructible_v<Callback>)
      : RegistrationNode(&RunCallback), callback_(std::move(callback)) {
    detail::CancellationState* const state = token.state_.Get();
    if (state != nullptr && !state->Register(this)) callback_();
  }
  CancellationRegistration(const CancellationRegistration&) = delete;
  CancellationRegistration& operator=(const CancellationRegistration&) = delete;
  ~CancellationRegistration() {
    if (state_ == nullptr) return;
    state_->Deregister(this);
    state_->Release();
  }

 private:
  static void RunCallback(RegistrationNode* node) noexcept {
    static_cast<CancellationRegistration*>(node)->callback_();
  }

  Callback callback_;
};

}  // namespace kestravel
