/*
 * Tests command lookup and argument checking, ordered channel delivery, hand-off to the main loop,
 * and the task pool's limit. The command tests are plain calls that compare exact error texts. The
 * channel and main-loop tests first bind the test thread as the loop thread, then iterate the
 * default GLib context by hand through IterateUntil, because posted work waits until something
 * iterates that context. Worker threads play the callers from outside the loop.
 */
#include "apps/desktop/ipc.h"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/commands.h"
#include "apps/desktop/main_loop.h"
#include "apps/desktop/task_pool.h"

namespace zanthera::desktop {
namespace {

TEST(CommandTable, ShellTableHoldsEveryCommandOnce) {
  CommandTable table = ShellCommandTable();
  // The exact count has to follow the table: adding or dropping a command fails here until this
  // number is changed too.
  EXPECT_EQ(table.Names().size(), 33u);
  const Command* run_cli = table.Find("run_cli");
  ASSERT_NE(run_cli, nullptr);
  EXPECT_EQ(run_cli->kind, CommandKind::kAsync);
  // Lookup is by exact name: a different case or a trailing blank finds nothing.
  EXPECT_EQ(table.Find("Run_Cli"), nullptr);
  EXPECT_EQ(table.Find("run_cli "), nullptr);
}

TEST(CommandTable, PlaceholdersSayTheyAreNotInThisBuild) {
  CommandTable table = ShellCommandTable();
  const Command* c = table.Find("get_tunnel_at_boot");
  ASSERT_NE(c, nullptr);
  // The handler is run directly, without CheckArguments, so the error compared below comes from
  // the placeholder itself.
  CommandCall call("get_tunnel_at_boot", Json::object(), {});
  CommandReply r = c->run(call);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "`get_tunnel_at_boot` is not available in this build");
}

TEST(CommandTable, RunCliNeedsItsArgumentListButNotItsDeadline) {
  CommandTable table = ShellCommandTable();
  const Command* c = table.Find("run_cli");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(CheckArguments(*c, Json::object()),
            "invalid args `args` for command `run_cli`: command run_cli missing required key args");
  EXPECT_EQ(CheckArguments(*c, Json::parse(R"({"args":["status"]})")), std::nullopt);
}

TEST(CommandTable, ArgumentsAreCheckedInOrderAndNamed) {
  // The trailing true marks an argument that may be missing or null, as timeoutMs is in the first
  // two rows below. The null handler is enough because CheckArguments is the sole user of this
  // command here.
  Command cmd{"demo",
              CommandKind::kSync,
              {{"args", ArgType::kList},
               {"timeoutMs", ArgType::kU64, true},
               {"flag", ArgType::kBool},
               {"name", ArgType::kText},
               {"onProgress", ArgType::kChannel, true}},
              nullptr};
  // Each rejected row expects one message, for the first bad argument in declaration order: `{}`
  // lacks args, flag and name, yet args alone is reported. A JSON null counts as an object without
  // keys, while an array is refused as not an object.
  struct Case {
    const char* args;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {R"({"args":["a"],"flag":true,"name":"x"})", nullptr},
      {R"({"args":[],"timeoutMs":null,"flag":false,"name":""})", nullptr},
      {R"({"args":[],"timeoutMs":5,"flag":false,"name":"","onProgress":{"__channel":3}})", nullptr},
      {R"({})", "invalid args `args` for command `demo`: command demo missing required key args"},
      {"null", "invalid args `args` for command `demo`: command demo missing required key args"},
      {R"({"args":"a"})", "invalid args `args` for command `demo`: expected an array of strings, got string"},
      {R"({"args":[1]})", "invalid args `args` for command `demo`: expected an array of strings, got array"},
      {R"({"args":[],"timeoutMs":-1,"flag":true,"name":"x"})",
       "invalid args `timeoutMs` for command `demo`: expected a non-negative integer, got number"},
      {R"({"args":[],"timeoutMs":1.5,"flag":true,"name":"x"})",
       "invalid args `timeoutMs` for command `demo`: expected a non-negative integer, got number"},
      {R"({"args":[],"flag":"yes","name":"x"})",
       "invalid args `flag` for command `demo`: expected a boolean, got string"},
      {R"({"args":[],"flag":true})", "invalid args `name` for command `demo`: command demo missing required key name"},
      {R"({"args":[],"flag":true,"name":"x","onProgress":5})",
       "invalid args `onProgress` for command `demo`: expected a channel, got number"},
      {"[1]", "invalid args for command `demo`: not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto fault = CheckArguments(cmd, Json::parse(c.args));
    if (!c.want) {
      EXPECT_FALSE(fault) << *fault;
    } else {
      // Stops the test before the empty optional would be dereferenced.
      ASSERT_TRUE(fault);
      EXPECT_EQ(*fault, c.want);
    }
  }
}

// Runs the default main context until `done` or two seconds pass.
void IterateUntil(const std::function<bool()>& done) {
  // The iterations do not block, so the deadline is checked even when no source is ready. Nothing
  // reports a timeout, so callers test their condition again afterwards.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done() && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
}

TEST(Channel, MessagesFromSeveralThreadsArriveInSendOrder) {
  BindMainLoopThread();
  // Needs no lock: the receiver fills it on the loop thread, which is this test's own thread.
  std::vector<std::pair<std::uint64_t, int>> got;
  auto channel = std::make_shared<Channel>([&](std::uint64_t index, const Json& m) {
    EXPECT_TRUE(OnMainLoop());
    got.emplace_back(index, m.get<int>());
  });
  std::mutex order_mu;
  std::vector<int> sent;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // One lock covers both the record and the send. Otherwise another thread could send
        // between the two steps, and `sent` would no longer match the channel's order.
        std::lock_guard lock(order_mu);
        sent.push_back(t * 100 + i);
        channel->Send(t * 100 + i);
      }
    });
  }
  // Once the threads are joined nobody writes `sent` any more, so it can be read below without the
  // lock.
  for (auto& th : threads) th.join();
  IterateUntil([&] { return got.size() == 200; });
  ASSERT_EQ(got.size(), 200u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, i);
    EXPECT_EQ(got[i].second, sent[i]);
  }
}

TEST(MainLoop, QueryWaitsBoundedAndPostNeverRunsOnTheCaller) {
  BindMainLoopThread();
  std::atomic<bool> ran_on_worker{false};
  std::optional<int> answer;
  std::thread worker([&] {
    PostToMainLoop([&] { ran_on_worker = !OnMainLoop(); });
    answer = QueryMainLoop<int>([] { return 7; }, std::chrono::seconds(2));
  });
  IterateUntil([&] { return answer.has_value(); });
  worker.join();
  EXPECT_EQ(answer, 7);
  EXPECT_FALSE(ran_on_worker);
  // Nobody iterates the loop now: the query gives up after its limit.
  std::optional<int> late = 1;
  // `late` starts as 1, so finding it empty proves that the query returned nullopt, not that it
  // was left untouched.
  std::thread idle([&] { late = QueryMainLoop<int>([] { return 8; }, std::chrono::milliseconds(50)); });
  idle.join();
  EXPECT_FALSE(late);
  // The abandoned query is still queued on the default context. Draining it here keeps it from
  // running inside a later test.
  IterateUntil([] { return !g_main_context_pending(nullptr); });
}

TEST(TaskPool, RunsEveryTaskOnAtMostItsCap) {
  std::atomic<int> running{0}, peak{0}, done{0};
  {
    // The counters live outside this scope and the pool inside it, so the checks below run after
    // the pool's destructor, which has to let all 20 tasks finish.
    TaskPool pool(3);
    for (int i = 0; i < 20; ++i) {
      pool.Submit([&] {
        int now = ++running;
        int p = peak.load();
        // Raises the peak without a lock. A failed exchange reloads p: with now 3 and p 1, if
        // another task has just stored 2, p becomes 2 and the loop tries again; it ends once p is
        // at least now.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        // Keeps tasks alive long enough to overlap; without it one worker might drain the queue
        // and the peak could stay at 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --running;
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), 20);
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 2);
}

}  // namespace
}  // namespace zanthera::desktop
