/*
 * Tests rt::select, which awaits a vector of rt::Ready branches and yields the index of the branch
 * that became ready. It covers each kind of branch the runtime offers: watch changes, shutdown
 * tokens, channels, change signals, clock deadlines and pending results. Most cases run on
 * VirtualTime, where time moves only on advance and queued work runs on settle; the io_context and
 * pool cases use the system clock and real threads. After each select ends, the tests check three
 * things: which index won, that the winner's state was only observed and not consumed, and that
 * every branch withdrew its registration, as read through waiter_count and pending_sleeps.
 */
#include "runtime/change_signal.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/executor.hpp"
#include "runtime/pending.hpp"
#include "runtime/select.hpp"
#include "runtime/shutdown_token.hpp"
#include "runtime/watch.hpp"
#include "support/pool_task.hpp"
#include "support/virtual_time.hpp"

#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::VirtualTime;

// Runs one select and keeps what it gave, or the exception it ended with.
struct Outcome {
  // Stays empty unless the select returned; then it holds the winning branch's index.
  std::optional<std::size_t> ready;
  // Empty when the select did not throw a system_error, "aborted" for operation_aborted, and the
  // exception's message otherwise.
  std::string error;
};

// Catches only std::system_error, so any other exception leaves the coroutine and reaches whoever
// spawned it.
asio::awaitable<void> select_into(std::vector<rt::Ready> branches, Outcome& out) {
  try {
    auto select = rt::select(std::move(branches));
    out.ready = co_await std::move(select);
  } catch (const std::system_error& e) {
    // Reducing operation_aborted to a fixed word lets the cancellation test compare against
    // "aborted" without depending on the message text.
    out.error = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
  }
}

// The device scan loop's three branches, in its order: a state change and a device event wake
// the same wait on one thread. Whichever wins, the other is still there afterwards.
TEST(RuntimeSelect, AStateChangeAndAnEventOnOneThreadLoseNeither) {
  VirtualTime vt;
  auto [publisher, follower] = rt::make_watch(0);
  rt::ShutdownToken shutdown;
  rt::Channel<int> events;
  Outcome out;
  // Index 0 is the watch, 1 the shutdown token and 2 the channel.
  vt.spawn(select_into({follower.when_changed(), shutdown.when_cancelled(), events.when_ready()}, out));
  ASSERT_FALSE(out.ready) << "nothing is ready yet: the select waits";

  // Both wakes are queued before settle runs anything, so a single resumption of the select finds
  // two ready branches.
  publisher.send(1);
  events.send(7);
  vt.settle();

  ASSERT_EQ(out.ready, 0u) << "the first branch to become ready wins";
  EXPECT_TRUE(follower.has_changed()) << "the select marks nothing seen";
  // Reading with borrow_and_update only after the select shows the published 1 was still left for
  // the caller to consume.
  EXPECT_EQ(follower.borrow_and_update(), 1);
  EXPECT_EQ(events.try_receive(), 7) << "the losing branch left its item";
  // All three counts at zero mean the winner's registration was removed as well as the losers'.
  EXPECT_EQ(publisher.waiter_count(), 0u);
  EXPECT_EQ(shutdown.waiter_count(), 0u);
  EXPECT_EQ(events.waiter_count(), 0u);
  EXPECT_TRUE(vt.failures().empty());
}

// One branch of each kind among others that never become ready: ready before the select it wins
// at once, ready later it wakes the select; it is left as it was either way.
TEST(RuntimeSelect, EachKindOfBranchWinsWhenReadyAndTakesNothing) {
  // Fresh state for each case. The watch ends sit in optionals so that a case can destroy the
  // sender to close the watch.
  struct Rig {
    VirtualTime vt;
    rt::Channel<int> channel;
    std::optional<rt::WatchSender<int>> publisher;
    std::optional<rt::WatchReceiver<int>> follower;
    rt::ShutdownToken shutdown;
    rt::ChangeSignal signal;
    Rig() {
      auto [tx, rx] = rt::make_watch(0);
      publisher.emplace(std::move(tx));
      follower.emplace(rx);
    }
  };
  // branch builds the Ready under test, make_ready makes it fire, and still_there checks that the
  // select consumed nothing.
  struct Case {
    const char* name;
    std::function<rt::Ready(Rig&)> branch;
    std::function<void(Rig&)> make_ready;
    std::function<void(Rig&)> still_there;
  };
  const std::vector<Case> cases = {
      {"channel item", [](Rig& r) { return r.channel.when_ready(); }, [](Rig& r) { r.channel.send(5); },
       [](Rig& r) { EXPECT_EQ(r.channel.try_receive(), 5); }},
      {"channel closed", [](Rig& r) { return r.channel.when_ready(); }, [](Rig& r) { r.channel.close(); },
       [](Rig& r) { EXPECT_TRUE(r.channel.is_closed()); }},
      {"watch change", [](Rig& r) { return r.follower->when_changed(); }, [](Rig& r) { r.publisher->send(3); },
       [](Rig& r) { EXPECT_TRUE(r.follower->has_changed()); }},
      {"watch closed", [](Rig& r) { return r.follower->when_changed(); }, [](Rig& r) { r.publisher.reset(); },
       [](Rig& r) { EXPECT_TRUE(r.follower->is_closed()); }},
      {"shutdown", [](Rig& r) { return r.shutdown.when_cancelled(); }, [](Rig& r) { r.shutdown.cancel(); },
       [](Rig& r) { EXPECT_TRUE(r.shutdown.is_cancelled()); }},
      {"change signal", [](Rig& r) { return r.signal.when_changed(0); }, [](Rig& r) { r.signal.notify(); },
       [](Rig& r) { EXPECT_EQ(r.signal.generation(), 1u); }},
      {"deadline", [](Rig& r) { return r.vt.clock().ready_after(5s); }, [](Rig& r) { r.vt.advance(5s); },
       [](Rig& r) { EXPECT_EQ(r.vt.clock().pending_sleeps(), 0u); }},
  };
  for (const Case& c : cases) {
    // Each of the seven cases runs twice: once made ready before the select is spawned, where it
    // must finish without suspending, and once while it is suspended, where the wake must resume
    // it.
    for (const bool ready_before : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (ready_before ? ", ready before" : ", ready later"));
      Rig rig;
      rt::ShutdownToken never;
      // The branch under test sits at index 1, between a token nobody cancels and a one-hour
      // deadline no case reaches, so any result other than 1 would mean a never-ready branch won.
      std::vector<rt::Ready> branches{never.when_cancelled(), c.branch(rig), rig.vt.clock().ready_after(1h)};
      // Readiness is set after the Ready is built but before the select starts, so arming must
      // detect a state that already holds.
      if (ready_before) c.make_ready(rig);
      Outcome out;
      rig.vt.spawn(select_into(std::move(branches), out));
      if (!ready_before) {
        EXPECT_FALSE(out.ready);
        c.make_ready(rig);
        rig.vt.settle();
      }
      EXPECT_EQ(out.ready, 1u);
      EXPECT_EQ(out.error, "");
      c.still_there(rig);
      EXPECT_EQ(never.waiter_count(), 0u) << "the losers are withdrawn";
      // Zero pending sleeps covers the one-hour loser and, in the deadline case, the winner's own
      // timer.
      EXPECT_EQ(rig.vt.clock().pending_sleeps(), 0u);
      EXPECT_EQ(rig.channel.waiter_count(), 0u);
    }
  }
}

// All three branches are ready before every select. Over 300 selects each index must win more than
// 30 times, against about 100 each if the choice were even; a fixed priority would give one index
// all 300.
TEST(RuntimeSelect, BranchesReadyTogetherHaveNoPriority) {
  VirtualTime vt;
  rt::ShutdownToken shutdown;
  shutdown.cancel();
  rt::Channel<int> channel;
  channel.send(1);
  std::vector<int> wins(3, 0);
  for (int i = 0; i < 300; ++i) {
    Outcome out;
    vt.spawn(select_into({shutdown.when_cancelled(), channel.when_ready(), vt.clock().ready_after(0s)}, out));
    // Every branch is already ready, so the select must finish inside spawn.
    ASSERT_TRUE(out.ready);
    ++wins[*out.ready];
  }
  for (int w : wins) EXPECT_GT(w, 30);
  // The channel still holds its single item after every index-1 win, so winning never takes it.
  EXPECT_EQ(channel.size(), 1u);
}

// A cancelled select ends with operation_aborted and leaves no registration behind.
TEST(RuntimeSelect, CancelledSelectWithdrawsEveryBranch) {
  VirtualTime vt;
  rt::ShutdownToken shutdown;
  rt::Channel<int> channel;
  auto [publisher, follower] = rt::make_watch(0);
  asio::cancellation_signal cancel;
  Outcome out;
  vt.spawn(select_into({shutdown.when_cancelled(), channel.when_ready(), follower.when_changed(),
                        vt.clock().ready_after(1h)},
                       out),
           cancel);
  // Confirms the select has armed its branches before the cancel, so it is the withdrawal path
  // that gets tested.
  ASSERT_EQ(channel.waiter_count(), 1u);
  // The terminal cancellation goes to the slot given to spawn and must reach the select.
  cancel.emit(asio::cancellation_type::terminal);
  vt.settle();
  EXPECT_EQ(out.error, "aborted");
  EXPECT_FALSE(out.ready);
  EXPECT_EQ(shutdown.waiter_count(), 0u);
  EXPECT_EQ(channel.waiter_count(), 0u);
  // The watch's waiters are counted on its sender.
  EXPECT_EQ(publisher.waiter_count(), 0u);
  EXPECT_EQ(vt.clock().pending_sleeps(), 0u);
  // What comes afterwards stays where it is.
  channel.send(2);
  publisher.send(1);
  vt.settle();
  EXPECT_EQ(channel.try_receive(), 2);
  EXPECT_TRUE(follower.has_changed());
}

// Completes with value after d on the given clock, giving a Pending that succeeds.
asio::awaitable<int> answer_after(rt::Clock& clock, rt::Duration d, int value) {
  co_await clock.sleep(d);
  co_return value;
}

// Throws after d on the given clock, giving a branch that ends with an exception.
asio::awaitable<int> throw_after(rt::Clock& clock, rt::Duration d) {
  co_await clock.sleep(d);
  throw std::runtime_error("request failed");
}

// An awaited result is a branch like any other: its end wakes the select, an exception included,
// and it is taken after the select.
TEST(RuntimeSelect, PendingResultIsTakenAfterTheSelect) {
  struct Case {
    const char* name;
    bool throws;
  };
  // Runs once with a value and once with an exception; both must wake the select at index 1.
  for (const Case c : {Case{"value", false}, Case{"exception", true}}) {
    SCOPED_TRACE(c.name);
    VirtualTime vt;
    rt::ShutdownToken shutdown;
    std::optional<rt::Pending<int>> request;
    if (c.throws)
      request.emplace(vt.executor(), throw_after(vt.clock(), 3s));
    else
      request.emplace(vt.executor(), answer_after(vt.clock(), 3s, 42));
    Outcome out;
    vt.spawn(select_into({shutdown.when_cancelled(), request->when_done()}, out));
    // One millisecond short of the three-second sleep the select still waits; the last millisecond
    // completes the request and must wake it.
    vt.advance(3s - 1ms);
    EXPECT_FALSE(out.ready);
    vt.advance(1ms);
    EXPECT_EQ(out.ready, 1u);
    if (c.throws) {
      // The select does not raise the request's exception; it stays in the Pending until take.
      EXPECT_THROW(request->take(), std::runtime_error);
    } else {
      EXPECT_EQ(request->take(), 42);
    }
    EXPECT_EQ(shutdown.waiter_count(), 0u);
  }
}

TEST(RuntimeSelect, ShutdownWinningCancelsThePendingResult) {
  VirtualTime vt;
  rt::ShutdownToken shutdown;
  bool cancelled = false;
  Outcome out;
  vt.spawn([](rt::Clock& clock, rt::ShutdownToken s, bool& c, Outcome& o) -> asio::awaitable<void> {
    // Sets flag only if its one-hour sleep ends with a system_error and then rethrows it, so flag
    // records that the task was cancelled.
    auto task = [](rt::Clock& cl, bool& flag) -> asio::awaitable<int> {
      try {
        co_await cl.sleep(1h);
      } catch (const std::system_error&) {
        flag = true;
        throw;
      }
      co_return 1;
    }(clock, c);
    // The Pending runs on the select coroutine's own executor.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // The Pending is a local of this frame, which ends right after the select returns index 1.
    rt::Pending<int> request(executor, std::move(task));
    std::vector<rt::Ready> branches{request.when_done(), s.when_cancelled()};
    auto select = rt::select(std::move(branches));
    o.ready = co_await std::move(select);
  }(vt.clock(), shutdown.clone(), cancelled, out));
  // The single pending sleep is the inner task's hour; this select has no deadline branch.
  EXPECT_EQ(vt.clock().pending_sleeps(), 1u);
  shutdown.cancel();
  vt.settle();
  EXPECT_EQ(out.ready, 1u);
  EXPECT_TRUE(cancelled) << "the abandoned task was cancelled";
  EXPECT_EQ(vt.clock().pending_sleeps(), 0u);
  EXPECT_TRUE(vt.failures().empty());
}

// The real clock's deadline: a timer on the select's executor, cancelled when another branch wins,
// so the io_context runs out of work at once.
TEST(RuntimeSelect, SystemClockDeadlineIsATimerWithdrawnWhenItLoses) {
  asio::io_context io;
  rt::ShutdownToken shutdown;
  Outcome soon;
  Outcome late;
  // The completion handlers ignore the exception pointer, so results show up only through each
  // Outcome.
  asio::co_spawn(io, select_into({shutdown.when_cancelled(), rt::system_clock().ready_after(1ms)}, soon),
                 [](const std::exception_ptr&) {});
  asio::co_spawn(io, select_into({shutdown.when_cancelled(), rt::system_clock().ready_after(1h)}, late),
                 [](const std::exception_ptr&) {});
  // Runs handlers one at a time until the 1ms select has its result, or until the context has no
  // more work.
  while (!soon.ready && io.run_one() > 0) {
  }
  // Raised only once the short deadline has been seen, so it cannot decide that select.
  shutdown.cancel();
  // run returns only when no work remains, which requires the late select's one-hour timer to have
  // been cancelled once shutdown won.
  io.run();
  EXPECT_EQ(soon.ready, 1u);
  EXPECT_EQ(late.ready, 0u);
  EXPECT_EQ(shutdown.waiter_count(), 0u);
}

// Tasks spawned straight on the pool's executor, with no strand: a wake may resume a select's frame,
// and end it, on another worker while this worker still arms the select's other branches.
TEST(RuntimeSelect, SelectsOnAPoolWithoutAStrand) {
  constexpr int kTasks = 16;
  constexpr int kSenders = 3;
  constexpr int kPerSender = 3000;
  rt::Runtime runtime(4, 2);
  // Tasks and senders take copies of these channels, and items sent on one copy are received
  // through the others, so the copies share one queue.
  const std::vector<rt::Channel<int>> channels(kSenders);
  rt::ShutdownToken never;
  std::atomic<int> taken{0};
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(asio::co_spawn(
        runtime.executor(),
        [](std::vector<rt::Channel<int>> chs, rt::ShutdownToken stop, std::atomic<int>& n) -> asio::awaitable<void> {
          for (;;) {
            // Indexes 0 and 1 are the never-cancelled token and the hour deadline, so the channel
            // at index ready is chs[ready - 2].
            std::vector<rt::Ready> branches{stop.when_cancelled(), rt::system_clock().ready_after(1h)};
            for (const auto& ch : chs) branches.push_back(ch.when_ready());
            auto select = rt::select(std::move(branches));
            const std::size_t ready = co_await std::move(select);
            if (ready < 2) throw std::logic_error("a branch that never becomes ready won");
            // try_receive may come back empty because another task took the item first. The task
            // then exits only once every channel is both closed and drained; otherwise it selects
            // again.
            if (chs[ready - 2].try_receive()) {
              n.fetch_add(1);
            } else if (std::all_of(chs.begin(), chs.end(), [](const auto& c) { return c.is_closed() && !c.size(); })) {
              co_return;
            }
          }
        }(channels, never, taken),
        asio::use_future));
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([ch = channels[s]] {
      for (int i = 0; i < kPerSender; ++i) {
        // One item at a time, so that most items arrive while the tasks are waiting, or arming.
        while (ch.size() > 0) std::this_thread::yield();
        ch.send(i);
      }
    });
  }
  for (auto& s : senders) s.join();
  // Closing only after every sender has joined lets each task's exit check succeed, and the close
  // also wakes the tasks' selects.
  for (const auto& ch : channels) ch.close();
  for (auto& task : tasks) {
    // A task that never ends fails here after kHangGuard instead of hanging the test.
    ASSERT_EQ(task.wait_for(testing::kHangGuard), std::future_status::ready);
    task.get();
  }
  // All 9000 items, 3 senders times 3000, must be counted exactly once across the 16 tasks.
  EXPECT_EQ(taken.load(), kSenders * kPerSender);
  EXPECT_EQ(never.waiter_count(), 0u);
}

// Sets its flag when the coroutine frame that holds it is destroyed.
struct FrameEnd {
  bool& ended;
  ~FrameEnd() { ended = true; }
};

// Suspends in a wait nothing in the test ends, either a select over a never-cancelled token and
// two long deadlines or a plain one-hour sleep. Reaching the throw would mean the wait ended.
asio::awaitable<void> wait_forever(rt::Clock& clock, rt::ShutdownToken shutdown, bool use_select, bool& ended) {
  // A local of the frame, so ended turns true only when the frame itself is destroyed.
  const FrameEnd end{ended};
  if (use_select) {
    std::vector<rt::Ready> branches{shutdown.when_cancelled(), clock.ready_after(1h), clock.ready_after(2h)};
    auto select = rt::select(std::move(branches));
    co_await std::move(select);
  } else {
    co_await clock.sleep(1h);
  }
  throw std::logic_error("a wait that cannot end ended");
}

// A wait whose clock, or whose io_context, goes away can never end: its coroutine is destroyed,
// locals and all, whether it waits in a sleep or in a select.
TEST(RuntimeSelect, AbandonedSelectDestroysItsCoroutineAsASleepDoes) {
  struct Case {
    const char* name;
    bool system_clock;
    bool use_select;
  };
  // Four cases cross the clock kind with the wait kind.
  for (const Case c : {Case{"manual clock, sleep", false, false}, Case{"manual clock, select", false, true},
                       Case{"system clock, sleep", true, false}, Case{"system clock, select", true, true}}) {
    SCOPED_TRACE(c.name);
    // Both the io_context and the manual clock are heap-held so that either one can be destroyed
    // in the middle of the wait.
    auto io = std::make_unique<asio::io_context>();
    auto manual = std::make_unique<rt::ManualClock>();
    rt::Clock& clock = c.system_clock ? rt::system_clock() : *manual;
    rt::ShutdownToken shutdown;
    bool ended = false;
    asio::co_spawn(*io, wait_forever(clock, shutdown, c.use_select, ended), [](const std::exception_ptr&) {});
    // poll runs the coroutine until it suspends in its wait.
    io->poll();
    ASSERT_FALSE(ended) << "the wait is suspended";
    if (c.system_clock) {
      // With the system clock the wait belongs to the io_context, so destroying the context must
      // destroy the suspended frame.
      io.reset();
    } else {
      // With the manual clock, destroying the clock while the context lives must let the next poll
      // destroy the frame.
      manual.reset();
      io->restart();
      io->poll();
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(shutdown.waiter_count(), 0u) << "nothing is left registered";
  }
}

// Several tasks on a pool select over a channel fed by producer threads and a watch published
// from another thread: every item is taken exactly once and every task sees the last value.
TEST(RuntimeSelect, StressOnAPoolLosesNoItemAndNoVersion) {
  constexpr int kTasks = 6;
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 10000;
  constexpr int kFinal = 10000;
  rt::Runtime runtime(4, 2);
  rt::Channel<int> items;
  auto [publisher_end, follower] = rt::make_watch(0);
  // Held in an optional so that reset can destroy the sender, which closes the watch.
  std::optional<rt::WatchSender<int>> publisher(std::move(publisher_end));
  rt::ShutdownToken never;

  // Each task writes only its own record: the items it took, the last watch value it read, and how
  // many selects it finished.
  struct Seen {
    std::vector<int> items;
    int last = 0;
    int selects = 0;
  };
  std::vector<Seen> seen(kTasks);
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(testing::start_on(
        runtime.executor(),
        [](rt::Channel<int> ch, rt::WatchReceiver<int> rx, rt::ShutdownToken stop, Seen& out) -> asio::awaitable<void> {
          bool items_open = true;
          bool watch_open = true;
          while (items_open || watch_open) {
            // kinds maps each branch index to what the branch stands for, because the channel and
            // watch branches drop out as each closes and the indexes shift.
            enum Kind { Never, Items, Watch };
            std::vector<Kind> kinds{Never, Never};
            std::vector<rt::Ready> branches{stop.when_cancelled(), rt::system_clock().ready_after(1h)};
            if (items_open) {
              branches.push_back(ch.when_ready());
              kinds.push_back(Items);
            }
            if (watch_open) {
              branches.push_back(rx.when_changed());
              kinds.push_back(Watch);
            }
            auto select = rt::select(std::move(branches));
            // kinds.at throws if select ever returns an index outside the branches it was given.
            const Kind ready = kinds.at(co_await std::move(select));
            ++out.selects;
            if (ready == Never) throw std::logic_error("a branch that never becomes ready won");
            if (ready == Items) {
              if (auto item = ch.try_receive())
                out.items.push_back(*item);
              else if (ch.is_closed())
                items_open = false;
            } else if (rx.has_changed()) {
              out.last = rx.borrow_and_update();
            } else if (rx.is_closed()) {
              watch_open = false;
            }
          }
        }(items, follower.clone(), never, seen[t])));
  }

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([items, p] {
      for (int i = 0; i < kPerProducer; ++i) items.send(p * kPerProducer + i);
    });
  }
  std::thread publishing([&publisher] {
    for (int v = 1; v <= kFinal; ++v) publisher->send(v);
  });
  for (auto& p : producers) p.join();
  publishing.join();
  items.close();
  // Closing the watch must wake every task after its last value so that each loop can end.
  publisher.reset();

  std::set<int> received;
  std::size_t count = 0;
  int selects = 0;
  for (int t = 0; t < kTasks; ++t) {
    ASSERT_EQ(tasks[t].wait_for(testing::kHangGuard), std::future_status::ready) << "task " << t;
    tasks[t].get();
    // Every task must read the final 10000 even though most intermediate versions are skipped.
    EXPECT_EQ(seen[t].last, kFinal) << "task " << t;
    count += seen[t].items.size();
    received.insert(seen[t].items.begin(), seen[t].items.end());
    selects += seen[t].selects;
  }
  EXPECT_EQ(count, std::size_t{kProducers} * kPerProducer) << "no item taken twice or lost";
  EXPECT_EQ(received.size(), std::size_t{kProducers} * kPerProducer);
  // More selects than the 30000 items shows the watch wakes and closes were counted on top of the
  // item takes.
  EXPECT_GT(selects, kProducers * kPerProducer);
  EXPECT_EQ(never.waiter_count(), 0u);
  EXPECT_EQ(items.waiter_count(), 0u);
}

}  // namespace
}  // namespace korvel
