#include "service/cancellation_token.hpp"

namespace kestravel::detail {

void CancellationState::Lock() noexcept {
  while (locked_.test_and_set(std::memory_order_acquire)) {
    while (locked_.test(std::memory_order_relaxed)) std::this_thread::yield();
  }
}

void CancellationState::Unlist(RegistrationNode* node) noexcept {
  if (node->previous_ != nullptr) {
    node->previous_->next_ = node->next_;
  } else {
    head_ = node->next_;
  }
  if (node->next_ != nullptr) node->next_->previous_ = node->previous_;
  node->previous_ = nullptr;
  node->next_ = nullptr;
}

bool CancellationState::RequestCancellation() noexcept {
  Lock();
  if (requested_.load(std::memory_order_relaxed)) {
    Unlock();
    return false;
  }
  requested_.store(true, std::memory_order_release);
  requester_ = std::this_thread::get_id();
  while (head_ != nullptr) {
    RegistrationNode* const node = head_;
    Unlist(node);
    running_.store(node, std::memory_order_relaxed);
    Unlock();
    // The callback may destroy its registration: nothing here touches the node afterwards.
    node->run_(node);
    Lock();
    // release: a destructor that waits for this callback sees all that it did.
    running_.store(nullptr, std::memory_order_release);
  }
  Unlock();
  return true;
}

bool CancellationState::Register(RegistrationNode* node) noexcept {
  Lock();
  if (requested_.load(std::memory_order_relaxed)) {
    Unlock();
    return false;
  }
  AddReference();
  node->state_ = this;
  node->next_ = head_;
  if (head_ != nullptr) head_->previous_ = node;
  head_ = node;
  Unlock();
  return true;
}

void CancellationState::Deregister(RegistrationNode* node) noexcept {
  Lock();
  if (IsListed(node)) {
    Unlist(node);
    Unlock();
    return;
  }
  // A request took it off the list: its callback has returned, or runs now. The requester is
  // read under the lock that the request wrote it under.
  const bool runsElsewhere =
      running_.load(std::memory_order_relaxed) == node && requester_ != std::this_thread::get_id();
  Unlock();
  if (!runsElsewhere) return;
  while (running_.load(std::memory_order_acquire) == node) std::this_thread::yield();
}

}  // namespace kestravel::detail
