// The hand-over of progress texts from core threads to the JavaScript thread:
// a table of post/take sequences against the order the taker must see, and
// posters on several threads against one taker, where every item must arrive
// once, each thread's in its own order, with one wake-up per empty stack.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "post_stack.h"

namespace {

struct Item {
  int value = 0;
  Item* next = nullptr;
};

// A sequence of operations in one string: a digit posts an item with that
// value, "t" takes everything into the queue, "p" pops one item into the
// result, "*" pops until the queue is empty.
struct Case {
  const char* what;
  const char* ops;
  const char* popped;  // the values popped, in order
  const char* wakes;   // per post: "w" when the stack was empty, "-" when not
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"nothing posted", "t*", "", ""},
      {"pop of an empty queue", "p", "", ""},
      {"oldest first", "123t*", "123", "w--"},
      {"posted but not taken is not there", "12p", "", "w-"},
      {"a take after a take appends", "12t3t*", "123", "w-w"},
      {"popping part, then taking more", "12tp34t*", "1234", "w-w-"},
      {"queue emptied, then filled again", "1tp2tp3t*", "123", "www"},
      {"a take of nothing keeps the queue", "12ttp3tt*", "123", "w-w"},
      {"empty stack after each take", "1t2t3t*", "123", "www"},
  };
  return table;
}

struct Replay {
  std::string popped;
  std::string wakes;
};

Replay replay(const char* ops) {
  PostStack<Item> stack;
  TakenQueue<Item> queue;
  std::vector<std::unique_ptr<Item>> items;
  Replay run;
  auto pop = [&] {
    Item* item = queue.pop();
    if (item != nullptr) run.popped += static_cast<char>('0' + item->value);
    return item != nullptr;
  };
  for (const char* op = ops; *op != '\0'; ++op) {
    if (*op >= '0' && *op <= '9') {
      items.push_back(std::make_unique<Item>());
      items.back()->value = *op - '0';
      run.wakes += stack.push(items.back().get()) ? 'w' : '-';
    } else if (*op == 't') {
      queue.takeFrom(stack);
    } else if (*op == 'p') {
      pop();
    } else if (*op == '*') {
      while (pop()) {
      }
    }
  }
  return run;
}

TEST(PostStack, TakerSeesPostsInOrder) {
  for (const Case& c : cases()) {
    const Replay run = replay(c.ops);
    EXPECT_EQ(run.popped, c.popped) << c.what;
    EXPECT_EQ(run.wakes, c.wakes) << c.what;
  }
}

TEST(PostStack, TakeAllNamesTheNewestAsLast) {
  PostStack<Item> stack;
  Item sentinel;
  Item* last = &sentinel;
  EXPECT_EQ(stack.takeAll(&last), nullptr);
  EXPECT_EQ(last, nullptr) << "an empty take leaves no newest";
  Item items[3];
  for (Item& item : items) stack.push(&item);
  Item* first = stack.takeAll(&last);
  EXPECT_EQ(first, &items[0]);
  EXPECT_EQ(last, &items[2]);
  EXPECT_EQ(items[2].next, nullptr) << "the newest ends the list";
}

// Several posters and one taker, as core threads and the JavaScript thread.
TEST(PostStack, EveryPostArrivesOnceInEachThreadsOrder) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 20000;
  struct Posted {
    int thread = 0;
    int sequence = 0;
    Posted* next = nullptr;
  };
  std::vector<std::vector<Posted>> posted(kThreads, std::vector<Posted>(kPerThread));
  PostStack<Posted> stack;
  std::atomic<int> wakes{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        posted[t][i].thread = t;
        posted[t][i].sequence = i;
        if (stack.push(&posted[t][i])) wakes.fetch_add(1);
      }
    });
  }
  std::vector<int> nextOf(kThreads, 0);
  int received = 0;
  int nonEmptyTakes = 0;
  bool inOrder = true;
  TakenQueue<Posted> queue;
  auto drain = [&] {
    queue.takeFrom(stack);
    if (queue.front() != nullptr) ++nonEmptyTakes;
    while (Posted* item = queue.pop()) {
      inOrder = inOrder && item->sequence == nextOf[item->thread];
      nextOf[item->thread] = item->sequence + 1;
      ++received;
    }
  };
  while (received < kThreads * kPerThread) {
    drain();
    std::this_thread::yield();
  }
  for (std::thread& poster : posters) poster.join();
  drain();
  EXPECT_TRUE(inOrder) << "a thread's items came out of its order";
  EXPECT_EQ(received, kThreads * kPerThread);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(nextOf[t], kPerThread) << "thread " << t;
  // Each take that found items emptied a stack that one post had found empty.
  EXPECT_EQ(wakes.load(), nonEmptyTakes);
}

}  // namespace
