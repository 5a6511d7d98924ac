// The hand-over of progress texts from core threads to the JavaScript thread:
// a table of post/take sequences against the order the taker must see, and
// posters on several threads against one taker, where every item must arrive
// once, each thread's in its own order, with a wake-up only for a taker that
// has settled; and the recycler that hands blocks of delivered texts back
// to the posters.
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

// The taker's side as the addon runs it: take everything, reverse it into
// posting order in parts of `part` items, and queue it.
template <typename T>
void takeInto(PostStack<T>& stack, TakenQueue<T>& queue, size_t part = 2) {
  T* taken = stack.takeNewestFirst();
  if (taken == nullptr) return;
  PartReversal<T> reversing;
  reversing.start(taken);
  while (!reversing.step(part)) {
  }
  reversing.finishInto(queue);
}

// A sequence of operations in one string: a digit posts an item with that
// value, "t" takes everything into the queue, "s" settles the taker (it stops
// looking), "p" pops one item into the result, "*" pops until the queue is
// empty.
struct Case {
  const char* what;
  const char* ops;
  const char* popped;  // the values popped, in order
  const char* wakes;   // per post: "w" when the taker had settled, "-" when not
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"nothing posted", "t*", "", ""},
      {"pop of an empty queue", "p", "", ""},
      {"oldest first", "123t*", "123", "w--"},
      {"posted but not taken is not there", "12p", "", "w-"},
      {"a take after a take appends", "12t3t*", "123", "w--"},
      {"popping part, then taking more", "12tp34t*", "1234", "w---"},
      {"a taker still looking is not woken", "1t2t3t*", "123", "w--"},
      {"a settled taker is woken", "1ts2ts3t*", "123", "www"},
      {"queue emptied and settled, then filled again", "1tps2tps3t*", "123", "www"},
      {"a settle after a post fails: nothing is lost", "1t2s3t*", "123", "w--"},
      {"settling twice", "1tss2t*", "12", "ww"},
      {"a take of nothing keeps the queue", "12ttp3tt*", "123", "w--"},
      {"a take, even of nothing, means the taker looks again", "stt1t*", "1", "-"},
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
      takeInto(stack, queue);
    } else if (*op == 's') {
      stack.settle();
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

TEST(PostStack, ATakeIsNewestFirstAndIsReversedInParts) {
  PostStack<Item> stack;
  EXPECT_EQ(stack.takeNewestFirst(), nullptr);
  Item items[3];
  for (int i = 0; i < 3; ++i) {
    items[i].value = i;
    stack.push(&items[i]);
  }
  Item* taken = stack.takeNewestFirst();
  ASSERT_EQ(taken, &items[2]);
  EXPECT_EQ(items[0].next, nullptr) << "the oldest ends the taken list";
  EXPECT_EQ(stack.takeNewestFirst(), nullptr) << "a take empties the stack";

  PartReversal<Item> reversing;
  EXPECT_TRUE(reversing.idle());
  reversing.start(taken);
  EXPECT_FALSE(reversing.step(1));
  EXPECT_FALSE(reversing.step(1));
  EXPECT_TRUE(reversing.step(1));
  TakenQueue<Item> queue;
  reversing.finishInto(queue);
  EXPECT_TRUE(reversing.idle());
  std::string order;
  while (Item* item = queue.pop()) order += static_cast<char>('0' + item->value);
  EXPECT_EQ(order, "012");
}

TEST(PostStack, DroppingAHalfReversedTakeFreesEveryItem) {
  PostStack<Item> stack;
  Item items[5];
  for (Item& item : items) stack.push(&item);
  PartReversal<Item> reversing;
  reversing.start(stack.takeNewestFirst());
  EXPECT_FALSE(reversing.step(2));
  int freed = 0;
  reversing.drop([&](Item*) { ++freed; });
  EXPECT_EQ(freed, 5);
  EXPECT_TRUE(reversing.idle());
}

// Several posters and one taker, as core threads and the JavaScript thread:
// the taker settles whenever it finds nothing and then waits for a wake-up,
// so a wake-up that a post owed and did not give would leave items behind.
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
  std::atomic<int> postersDone{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        posted[t][i].thread = t;
        posted[t][i].sequence = i;
        if (stack.push(&posted[t][i])) wakes.fetch_add(1);
      }
      postersDone.fetch_add(1);
    });
  }
  std::vector<int> nextOf(kThreads, 0);
  int received = 0;
  int settles = 1;  // the stack starts settled
  int wakesSeen = 0;
  bool inOrder = true;
  TakenQueue<Posted> queue;
  auto drain = [&] {
    takeInto(stack, queue, 4096);
    const bool any = queue.front() != nullptr;
    while (Posted* item = queue.pop()) {
      inOrder = inOrder && item->sequence == nextOf[item->thread];
      nextOf[item->thread] = item->sequence + 1;
      ++received;
    }
    return any;
  };
  while (received < kThreads * kPerThread) {
    if (drain() || !stack.settle()) continue;
    ++settles;
    // Settled: only a wake-up brings the taker back, or the posters' end,
    // after which a missing wake-up shows as items never received.
    while (wakes.load() == wakesSeen && postersDone.load() < kThreads) std::this_thread::yield();
    if (wakes.load() == wakesSeen) break;
    wakesSeen = wakes.load();
  }
  for (std::thread& poster : posters) poster.join();
  EXPECT_TRUE(inOrder) << "a thread's items came out of its order";
  EXPECT_EQ(received, kThreads * kPerThread) << "items were left behind a settled taker";
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(nextOf[t], kPerThread) << "thread " << t;
  // Every wake-up answered one settle; the last settle may have had none.
  EXPECT_GE(wakes.load(), settles - 1);
  EXPECT_LE(wakes.load(), settles);
}

// Items handed back are what the next takes give, and no more than the
// recycler's bound waits; what is left is freed once.
TEST(Recycler, GivesBackWhatTheTakerHandedBackUpToItsBound) {
  Recycler<Item> recycler;
  EXPECT_EQ(recycler.take(), nullptr) << "nothing handed back yet";
  Item items[3];
  items[0].next = &items[1];
  items[1].next = &items[2];
  recycler.giveBack(&items[0], &items[2], 3);
  std::vector<Item*> taken;
  while (Item* item = recycler.take()) taken.push_back(item);
  EXPECT_EQ(taken, (std::vector<Item*>{&items[0], &items[1], &items[2]}));

  EXPECT_TRUE(recycler.hasRoom(Recycler<Item>::kMaxBack));
  EXPECT_FALSE(recycler.hasRoom(Recycler<Item>::kMaxBack + 1));
  items[0].next = &items[1];
  recycler.giveBack(&items[0], &items[1], 2);
  EXPECT_TRUE(recycler.hasRoom(Recycler<Item>::kMaxBack - 2));
  EXPECT_FALSE(recycler.hasRoom(Recycler<Item>::kMaxBack - 1));
  EXPECT_EQ(recycler.take(), &items[0]) << "one into the spares, the rest still there";
  int freed = 0;
  recycler.drop([&](Item*) { ++freed; });
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(recycler.take(), nullptr);
  EXPECT_TRUE(recycler.hasRoom(Recycler<Item>::kMaxBack));
}

// Posters that take blocks handed back, as the sink does, and one taker that
// hands them back: no block is ever in two posts at once, and every post
// arrives.
TEST(Recycler, NoBlockIsUsedTwiceAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  struct Block {
    std::atomic<bool> inUse{false};
    Block* next = nullptr;
  };
  PostStack<Block> stack;
  Recycler<Block> recycler;
  std::atomic<int> doubleUse{0};
  std::vector<std::vector<std::unique_ptr<Block>>> made(kThreads);
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Block* block = recycler.take();
        if (block == nullptr) {
          made[t].push_back(std::make_unique<Block>());
          block = made[t].back().get();
        }
        if (block->inUse.exchange(true)) doubleUse.fetch_add(1);
        stack.push(block);
      }
    });
  }
  int received = 0;
  while (received < kThreads * kPerThread) {
    Block* first = stack.takeNewestFirst();
    Block* last = nullptr;
    size_t count = 0;
    for (Block* block = first; block != nullptr; block = block->next) {
      block->inUse.store(false);
      last = block;
      ++count;
    }
    received += static_cast<int>(count);
    if (count > 0 && recycler.hasRoom(count)) recycler.giveBack(first, last, count);
    std::this_thread::yield();
  }
  for (std::thread& poster : posters) poster.join();
  recycler.drop([](Block*) {});
  EXPECT_EQ(doubleUse.load(), 0);
  EXPECT_EQ(received, kThreads * kPerThread);
}

}  // namespace
