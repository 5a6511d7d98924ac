// Hand-over of items from any number of threads to one taker without a lock:
// the posting side is one compare-and-swap and never waits, the taking side
// takes everything at once, puts it in posting order a part at a time and
// keeps what it has not handled yet in order.
#pragma once

#include <atomic>
#include <cstddef>

namespace {

// Lock-free stack of items linked through their `next`, posted by any number
// of threads and taken all at once by one. Posting is one compare-and-swap,
// so a poster never waits; reversing what was taken (PartReversal) gives the
// items in the order they were posted, and so each thread's in its own order.
//
// A poster wakes the taker only when the taker has said it stopped looking
// (settle), not whenever it finds the stack empty: while the taker is still
// delivering it takes again on its own, and a poster that kept up with it
// would otherwise pay for a wake-up per item or two.
template <typename Item>
class PostStack {
 public:
  // True when the taker had settled: it then needs a wake-up.
  bool push(Item* item) noexcept {
    Item* head = head_.load(std::memory_order_relaxed);
    do {
      item->next = head == idle() ? nullptr : head;
    } while (!head_.compare_exchange_weak(head, item, std::memory_order_release,
                                          std::memory_order_relaxed));
    return head == idle();
  }
  // Everything posted so far, newest first, as it lies on the stack. The
  // taker is looking again until it settles.
  Item* takeNewestFirst() noexcept {
    Item* taken = head_.exchange(nullptr, std::memory_order_acquire);
    return taken == idle() ? nullptr : taken;
  }
  // The taker stops looking: true when nothing was posted since its last
  // take, and the next post then wakes it; false when something was, which
  // it must take first.
  bool settle() noexcept {
    Item* empty = nullptr;
    return head_.compare_exchange_strong(empty, idle(), std::memory_order_acq_rel,
                                         std::memory_order_relaxed) ||
           empty == idle();
  }

 private:
  // Never an item's address: the empty stack of a taker that has settled.
  Item* idle() const noexcept { return reinterpret_cast<Item*>(const_cast<char*>(&idleMark_)); }

  char idleMark_ = 0;
  std::atomic<Item*> head_{idle()};
};

// Items that the taker has handled, handed back for posters to use again,
// so that a steady stream of short texts costs an allocation on neither
// side: memory that one thread allocates and another frees is the slow case
// of most allocators. The taker hands back whole lists with one
// compare-and-swap; a poster takes them all at once into its spares, which
// only one poster at a time uses: one that finds them in use allocates
// instead, and so never waits. At most kMaxBack items wait to be used.
template <typename Item>
class Recycler {
 public:
  static constexpr size_t kMaxBack = 4096;

  Recycler() = default;
  Recycler(const Recycler&) = delete;
  Recycler& operator=(const Recycler&) = delete;

  // Poster side, any thread: an item handed back, or null.
  Item* take() noexcept {
    if (busy_.exchange(true, std::memory_order_acquire)) return nullptr;
    if (spare_ == nullptr) spare_ = back_.exchange(nullptr, std::memory_order_acquire);
    Item* item = spare_;
    if (item != nullptr) {
      spare_ = item->next;
      count_.fetch_sub(1, std::memory_order_relaxed);
    }
    busy_.store(false, std::memory_order_release);
    return item;
  }

  // Taker side: whether another `count` items may be handed back.
  bool hasRoom(size_t count) const noexcept {
    return count_.load(std::memory_order_relaxed) + count <= kMaxBack;
  }
  // Taker side: hands back `count` items linked from `first` to `last`.
  void giveBack(Item* first, Item* last, size_t count) noexcept {
    if (first == nullptr) return;
    count_.fetch_add(count, std::memory_order_relaxed);
    Item* head = back_.load(std::memory_order_relaxed);
    do {
      last->next = head;
    } while (!back_.compare_exchange_weak(head, first, std::memory_order_release,
                                          std::memory_order_relaxed));
  }

  // Frees every item, once no poster or taker uses it any more.
  template <typename Free>
  void drop(Free&& free) noexcept {
    for (Item* list : {spare_, back_.exchange(nullptr, std::memory_order_acquire)}) {
      while (list != nullptr) {
        Item* next = list->next;
        free(list);
        list = next;
      }
    }
    spare_ = nullptr;
    count_.store(0, std::memory_order_relaxed);
  }

 private:
  std::atomic<Item*> back_{nullptr};  // handed back, not taken yet
  std::atomic<bool> busy_{false};     // a poster uses spare_
  std::atomic<size_t> count_{0};      // handed back and not yet used
  Item* spare_ = nullptr;             // taken from back_; used under busy_
};

// What the taker has taken from a PostStack and not handled yet, oldest
// first. Used by the taker's thread only.
template <typename Item>
class TakenQueue {
 public:
  Item* front() const { return head_; }
  // Appends the list from `first` to `last`, linked oldest first.
  void append(Item* first, Item* last) noexcept {
    if (first == nullptr) return;
    if (tail_ != nullptr) {
      tail_->next = first;
    } else {
      head_ = first;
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

// Puts what PostStack::takeNewestFirst() gave into posting order a part at a
// time, so that the taker can stop between parts: a backlog of a million
// items takes tens of milliseconds to walk. Used by the taker's thread only.
template <typename Item>
class PartReversal {
 public:
  bool idle() const { return rest_ == nullptr && done_ == nullptr; }
  void start(Item* newestFirst) noexcept {
    rest_ = newestFirst;
    done_ = nullptr;
    newest_ = newestFirst;
  }
  // Reverses up to `count` more items; true once all are reversed.
  bool step(size_t count) noexcept {
    for (; rest_ != nullptr && count > 0; --count) {
      Item* next = rest_->next;
      rest_->next = done_;
      done_ = rest_;
      rest_ = next;
    }
    return rest_ == nullptr;
  }
  // Once step() said so: hands the reversed list over to `queue`, oldest first.
  void finishInto(TakenQueue<Item>& queue) noexcept {
    queue.append(done_, newest_);
    done_ = nullptr;
    newest_ = nullptr;
  }
  // Whatever it holds, reversed or not, for freeing; it is idle after.
  template <typename Free>
  void drop(Free&& free) noexcept {
    for (Item* list : {rest_, done_}) {
      while (list != nullptr) {
        Item* next = list->next;
        free(list);
        list = next;
      }
    }
    rest_ = done_ = newest_ = nullptr;
  }

 private:
  Item* rest_ = nullptr;    // not reversed yet, newest first
  Item* done_ = nullptr;    // reversed so far, oldest first
  Item* newest_ = nullptr;  // the last item once all are reversed
};

}  // namespace
