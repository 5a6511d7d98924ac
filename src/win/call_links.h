// The lists that let an environment's end reach the calls it has under way:
// each call's CallLink in its environment's list, and the process-wide list
// of orphans, the calls whose environment ended first.
//
// Threads: a call is linked and unlinked on its environment's JavaScript
// thread; the orphans are shared by every environment's thread, under their
// lock.
#pragma once

#include <mutex>

namespace {

// A call's place in the list of its environment's calls under way, so that
// the environment's end reaches each of them. Linked and unlinked on the
// JavaScript thread; once the environment has ended, the call is moved to
// the process-wide list of orphans, where it stays until the host completes
// it (Node.js and Bun do; Deno never does, and its calls stay reachable
// there rather than leak).
struct CallLink {
  CallLink* prev = nullptr;
  CallLink* next = nullptr;
  void* call = nullptr;
  void (*envEnded)(void* call) = nullptr;  // on the JavaScript thread, in the cleanup hook
  bool orphan = false;

  void insertAfter(CallLink& head) {
    prev = &head;
    next = head.next;
    next->prev = this;
    head.next = this;
  }
  void remove() {
    prev->next = next;
    next->prev = prev;
    prev = next = nullptr;
  }
};

// The orphans: calls whose environment ended while they were under way.
struct OrphanCalls {
  std::mutex lock;
  CallLink head;
  OrphanCalls() { head.prev = head.next = &head; }
};
OrphanCalls& orphanCalls = *new OrphanCalls();  // never destroyed: core threads may outlive exit

// Unlinks a call that is being deleted, from whichever list holds it.
void unlinkCall(CallLink& link) {
  if (link.prev == nullptr) return;
  if (!link.orphan) {
    link.remove();
    return;
  }
  std::lock_guard<std::mutex> lock(orphanCalls.lock);
  link.remove();
}

}  // namespace
