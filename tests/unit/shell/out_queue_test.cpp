// The outgoing queue without a window: the order in which answers and callbacks reach the page, and the byte
// bound on what waits.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "shell/out_queue.h"

namespace tw::shell {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A queue whose webview "main" shows document 1 and "other" document 2.
struct Queue : OutQueue<std::string> {
  explicit Queue(std::size_t bound) : OutQueue(bound) {
    document_shown(kNoDocument, 1);
    document_shown(kNoDocument, 2);
  }
};
DocumentId document_of(const std::string& webview) { return webview == "main" ? 1 : 2; }

CallbackItem item(std::uint64_t id, CallId call = kNoCall, std::string webview = "main", std::size_t payload = 8) {
  const DocumentId document = document_of(webview);
  return CallbackItem{std::move(webview), document, id, json(std::string(payload, 'x')).dump(), call};
}

// The callback ids a batch's script calls, in order.
std::vector<std::uint64_t> ids_of(ScriptBatch& batch) {
  const std::string script = batch.take("t");
  std::vector<std::uint64_t> ids;
  const std::string prefix = "__TW_IPC_t(", suffix = ")";
  if (script.size() < prefix.size() + suffix.size() || !script.starts_with(prefix) || !script.ends_with(suffix))
    return ids;
  for (const json& entry : json::parse(script.substr(prefix.size(), script.size() - prefix.size() - suffix.size())))
    ids.push_back(entry[0].get<std::uint64_t>());
  return ids;
}

// A call's answer goes ahead of what other calls (or no call) queued, but never ahead of its own call's
// callbacks: it is held until the batch that carries the last of them has been taken, and then goes right
// after it, while that batch is still with the page.
TEST(OutQueue, AnAnswerOvertakesOtherCallsCallbacksButNeverItsOwn) {
  Queue q(1 << 20);
  q.push_callback(item(1), true);
  q.push_callback(item(2, 7), true);
  q.push_callback(item(3, 9), true);
  q.push_callback(item(4, 7), true);
  q.push_callback(item(5), true);
  q.push_answer("nine", 9);  // held: its callback 3 is queued
  q.push_answer("eight", 8);  // emitted nothing: ready at once
  q.push_answer("seven", 7);  // held behind 2 and 4

  auto w = q.take(1 << 20);  // answers first, alone
  EXPECT_EQ(w.answers, std::deque<std::string>{"eight"});
  EXPECT_TRUE(w.batch.empty());

  w = q.take(1);  // a batch of one callback: 1, no call's last
  EXPECT_TRUE(w.answers.empty());
  EXPECT_EQ(ids_of(w.batch), std::vector<std::uint64_t>{1});
  EXPECT_TRUE(q.take(1 << 20).answers.empty()) << "nothing more while the batch is in flight";
  q.batch_done();

  ScriptBatch three;  // a batch stops once it holds the bytes asked
  for (std::uint64_t i : {2, 3, 4}) three.add(i, item(i).arg_json);
  w = q.take(three.size_bytes());  // 2, 3, 4: the last callbacks of calls 9 and 7
  EXPECT_EQ(ids_of(w.batch), (std::vector<std::uint64_t>{2, 3, 4}));
  w = q.take(1 << 20);  // in flight still, and both answers go now, in the order they became ready
  EXPECT_EQ(w.answers, (std::deque<std::string>{"nine", "seven"}));
  EXPECT_TRUE(w.batch.empty());
  q.batch_done();
  w = q.take(1 << 20);
  EXPECT_EQ(ids_of(w.batch), std::vector<std::uint64_t>{5});
  q.batch_done();
  EXPECT_TRUE(q.take(1 << 20).batch.empty());
}

// Callbacks keep their order across batches; a batch holds one document's callbacks and about the bytes asked.
TEST(OutQueue, BatchesKeepTheOrderAndSplitAtTheByteTargetAndTheWebview) {
  Queue q(1 << 20);
  for (std::uint64_t i = 1; i <= 10; ++i) q.push_callback(item(i, kNoCall, i <= 7 ? "main" : "other", 100), true);
  std::vector<std::vector<std::uint64_t>> batches;
  std::vector<std::string> webviews;
  ScriptBatch three;  // a batch stops once it holds the bytes asked: three of these items
  for (std::uint64_t i : {1, 2, 3}) three.add(i, item(i, kNoCall, "main", 100).arg_json);
  for (;;) {
    auto w = q.take(three.size_bytes());
    if (w.batch.empty()) break;
    webviews.push_back(w.webview);
    batches.push_back(ids_of(w.batch));
    q.batch_done();
  }
  EXPECT_EQ(batches, (std::vector<std::vector<std::uint64_t>>{{1, 2, 3}, {4, 5, 6}, {7}, {8, 9, 10}}));
  EXPECT_EQ(webviews, (std::vector<std::string>{"main", "main", "main", "other"}));
  EXPECT_EQ(q.queued_bytes(), 0u);
}

// The sender is woken once per round of work: by the first push after a take, and by no callback while a
// batch is in flight (its completion takes again); an answer wakes it even then.
TEST(OutQueue, WakesTheSenderOncePerRound) {
  Queue q(1 << 20);
  EXPECT_TRUE(q.push_callback(item(1), true).wake);
  EXPECT_FALSE(q.push_callback(item(2), true).wake);
  EXPECT_FALSE(q.push_answer("a", kNoCall));
  q.take(1 << 20);  // the answer
  q.take(1 << 20);  // the batch, in flight
  EXPECT_FALSE(q.push_callback(item(3), true).wake);
  EXPECT_TRUE(q.push_answer("b", kNoCall));
  EXPECT_FALSE(q.push_answer("c", kNoCall));
}

// A producer that may wait stops at the bound until a batch has been taken; one that may not (the main
// thread) never waits; a lone item larger than the bound still goes; closing frees whoever waits.
TEST(OutQueue, ProducersWaitAtTheByteBoundAndAreFreedByATakeOrTheClose) {
  const std::size_t one = item(0, kNoCall, "main", 1000).bytes();
  Queue q(3 * one);
  for (std::uint64_t i = 1; i <= 3; ++i) q.push_callback(item(i, kNoCall, "main", 1000), true);
  q.push_callback(item(4, kNoCall, "main", 1000), false);  // the main thread goes past the bound
  EXPECT_EQ(q.queued_bytes(), 4 * one);

  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    q.push_callback(item(5, kNoCall, "main", 1000), true);
    pushed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pushed) << "a producer went past the bound";
  q.take(1);  // one item out: still full
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pushed);
  q.batch_done();
  q.take(1);  // another out: room for one
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(q.queued_bytes(), 3 * one);
  q.batch_done();
  while (!q.take(1 << 20).batch.empty()) q.batch_done();

  Queue small(one);
  small.push_callback(item(1, kNoCall, "main", 5000), true);  // alone and larger than the bound: goes
  EXPECT_GT(small.queued_bytes(), one);
  std::thread blocked([&] { small.push_callback(item(2), true); });
  std::this_thread::sleep_for(20ms);
  small.close();
  blocked.join();
  EXPECT_EQ(small.queued_bytes(), 0u) << "a closed queue drops what is queued and what comes";
}

// Closing makes held answers ready (their callbacks have nowhere to go) and frees wait_sent.
TEST(OutQueue, WaitSentReturnsOnceTheCallsCallbacksAreTakenOrTheQueueCloses) {
  Queue q(1 << 20);
  q.push_callback(item(1, 4), true);
  q.push_callback(item(2, 4), true);
  std::atomic<bool> sent{false};
  std::thread waiter([&] {
    q.wait_sent(4);
    sent = true;
  });
  q.wait_sent(5);  // a call with nothing queued does not wait
  auto w = q.take(1);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent) << "callback 2 of the call is still queued";
  q.batch_done();
  w = q.take(1 << 20);
  waiter.join();
  EXPECT_EQ(ids_of(w.batch), std::vector<std::uint64_t>{2});

  Queue closing(1 << 20);
  closing.push_callback(item(1, 3), true);
  closing.push_answer("three", 3);
  std::thread stuck([&] { closing.wait_sent(3); });
  closing.close();
  stuck.join();
  EXPECT_EQ(closing.take(1 << 20).answers, std::deque<std::string>{"three"});
}

// A callback goes only while its document is shown: what is queued for a document that goes is dropped, what
// comes for it later too, and the answers and waits that hung on those callbacks are free.
TEST(OutQueue, CallbacksGoOnlyWhileTheirDocumentIsShown) {
  Queue q(1 << 20);
  q.push_callback(item(1, 7), true);
  q.push_callback(item(2, kNoCall, "other"), true);
  q.push_callback(item(3, 7), true);
  q.push_answer("seven", 7);  // held behind 1 and 3
  const std::size_t other = item(2, kNoCall, "other").bytes();

  q.document_shown(1, 3);  // "main" shows document 3 now
  ASSERT_EQ(q.queued_bytes(), other);
  q.wait_sent(7);  // returns: nothing of the call is queued any more
  EXPECT_FALSE(q.push_callback(item(4), true).queued) << "document 1 is gone";
  CallbackItem next = item(5);
  next.document = 3;
  EXPECT_TRUE(q.push_callback(next, true).queued);

  auto w = q.take(1 << 20);
  EXPECT_EQ(w.answers, std::deque<std::string>{"seven"});
  w = q.take(1 << 20);
  EXPECT_EQ(w.document, 2u);
  EXPECT_EQ(ids_of(w.batch), std::vector<std::uint64_t>{2});
  q.batch_done();
  w = q.take(1 << 20);
  EXPECT_EQ(w.document, 3u);
  EXPECT_EQ(ids_of(w.batch), std::vector<std::uint64_t>{5});
  q.batch_done();

  // A producer waiting at the bound for a document that goes stops waiting, and its item is dropped.
  const std::size_t one = item(0, kNoCall, "other", 1000).bytes();
  Queue full(one);
  full.push_callback(item(1, kNoCall, "other", 1000), true);
  std::atomic<int> queued{-1};
  std::thread producer([&] { queued = full.push_callback(item(2, kNoCall, "main", 1000), true).queued; });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(queued, -1) << "the producer went past the bound";
  full.document_shown(1, kNoDocument);
  producer.join();
  EXPECT_EQ(queued, 0);
  EXPECT_EQ(full.queued_bytes(), one);
}

}  // namespace
}  // namespace tw::shell
