// Hand-over of items from any number of threads to one taker without a lock:
// the posting side is one compare-and-swap and never waits, the taking side
// takes everything at once and keeps what it has not handled yet in order.
#pragma once

#include <atomic>

namespace {

// Lock-free stack of items linked through their `next`, posted by any number
// of threads and taken all at once by one. Posting is one compare-and-swap,
// so a poster never waits; taking reverses the stack, which gives the items
// in the order they were posted, and so each thread's in its own order.
template <typename Item>
class PostStack {
 public:
  // True when the stack was empty: the taker then needs a wake-up.
  bool push(Item* item) noexcept {
    Item* head = head_.load(std::memory_order_relaxed);
    do {
      item->next = head;
    } while (!head_.compare_exchange_weak(head, item, std::memory_order_release, std::memory_order_relaxed));
    return head == nullptr;
  }
  // Everything posted so far, oldest first; `*last`, when asked for, is the
  // newest.
  Item* takeAll(Item** last = nullptr) noexcept {
    Item* item = head_.exchange(nullptr, std::memory_order_acquire);
    if (last != nullptr) *last = item;
    Item* ordered = nullptr;
    while (item != nullptr) {
      Item* next = item->next;
      item->next = ordered;
      ordered = item;
      item = next;
    }
    return ordered;
  }

 private:
  std::atomic<Item*> head_{nullptr};
};

// What the taker has taken from a PostStack and not handled yet, oldest
// first. Used by the taker's thread only.
template <typename Item>
class TakenQueue {
 public:
  Item* front() const { return head_; }
  // Appends everything posted to `stack` so far.
  void takeFrom(PostStack<Item>& stack) noexcept {
    Item* last = nullptr;
    Item* taken = stack.takeAll(&last);
    if (taken == nullptr) return;
    if (tail_ != nullptr) {
      tail_->next = taken;
    } else {
      head_ = taken;
    }
    tail_ = last;
  }
  Item* pop() noexcept {
    Item* item = head_;
    if (item == nullptr) return nullptr;
    head_ = item->next;
    if (head_ == nullptr) tail_ = nullptr;
    return item;
  }

 private:
  Item* head_ = nullptr;
  Item* tail_ = nullptr;
};

}  // namespace
