#pragma once
// The shell's outgoing traffic without the window: page callbacks (events, channel messages) in one ordered
// queue, and call answers beside it. An answer goes out ahead of queued callbacks, except those its own call
// emitted before answering. The queue is bounded in bytes: a producer that may wait and finds it full waits
// until the page has taken a batch, so a flood of output slows its source instead of growing the program.
// Each callback belongs to the document it was made for, and goes only while a window shows that document:
// callback numbers start again in every document, so another document's callback 1 is not this one's.
// The main thread takes the work and hands it to the page; it never waits here.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shell/ipc_protocol.h"
#include "shell/shell.h"

namespace tw::shell {

struct CallbackItem {
  std::string webview;  // label of the webview whose page holds the callback
  DocumentId document = kNoDocument;  // the page's document
  std::uint64_t callback_id = 0;
  std::string arg_json;
  CallId call = kNoCall;  // the call that emitted it, whose answer waits for it
  std::size_t bytes() const { return webview.size() + arg_json.size() + 32; }
};

// Batches the page may hold at once. One: an answer that reaches the page waits behind one batch at most; a
// second batch waiting at the page kept it busier but made answers wait behind both.
inline constexpr std::size_t kBatchesInFlight = 1;

// A batch is sent as one script of about this size at most. Small enough that the page, busy with one, soon
// turns to an answer waiting beside the queue.
inline constexpr std::size_t kBatchBytes = 64 << 10;

// Answer is what the sender needs to hand one call's answer to the page.
template <class Answer>
class OutQueue {
 public:
  explicit OutQueue(std::size_t bound_bytes) : bound_bytes_(bound_bytes) {}

  struct Pushed {
    bool queued = false;  // false: the item's document is not shown (any more), or the queue is closed
    bool wake = false;    // the sender must be woken
  };
  // Queues a callback in order. With `may_wait`, waits while the queue is full (a lone item larger than the
  // bound still goes). An item whose document no window shows is dropped.
  Pushed push_callback(CallbackItem item, bool may_wait) {
    const std::size_t bytes = item.bytes();
    std::unique_lock lock(mu_);
    if (may_wait)
      room_.wait(lock, [&] {
        return closed_ || bytes_ == 0 || bytes_ + bytes <= bound_bytes_ || !shown(item.document);
      });
    if (closed_ || !shown(item.document)) return {};
    if (item.call != kNoCall) ++callbacks_of_call_[item.call];
    callbacks_.push_back(std::move(item));
    bytes_ += bytes;
    if (in_flight_ == kBatchesInFlight || wake_pending_) return {true, false};
    wake_pending_ = true;
    return {true, true};
  }

  // A window shows another document (or none): what is queued for the one it showed is dropped, and from now on
  // what comes for that one.
  void document_shown(DocumentId gone, DocumentId now) {
    std::lock_guard lock(mu_);
    std::erase(shown_, gone);
    if (now != kNoDocument) shown_.push_back(now);
    const std::size_t before = bytes_;
    std::erase_if(callbacks_, [&](const CallbackItem& c) {
      if (c.document != gone) return false;
      bytes_ -= c.bytes();
      if (c.call != kNoCall) release_if_last(c.call);
      return true;
    });
    if (before > bytes_ || gone != kNoDocument) room_.notify_all();
  }

  // Queues a call's answer: ready at once, or held until its call's queued callbacks have gone into a batch.
  // Gives whether the sender must be woken.
  bool push_answer(Answer answer, CallId call) {
    std::lock_guard lock(mu_);
    if (call != kNoCall && callbacks_of_call_.contains(call)) {
      held_.emplace_back(call, std::move(answer));
      return false;
    }
    ready_.push_back(std::move(answer));
    if (wake_pending_) return false;
    return wake_pending_ = true;
  }

  struct Work {
    std::deque<Answer> answers;
    ScriptBatch batch;
    std::string webview;  // the batch's, and its document
    DocumentId document = kNoDocument;
  };
  // What to send now: every ready answer; else, with fewer than kBatchesInFlight batches in flight, the next
  // batch, callbacks of one document up to about `batch_bytes`, which is in flight from then on. An answer whose
  // last callback goes into that batch becomes ready for the next take, so it is sent right after the batch.
  Work take(std::size_t batch_bytes) {
    Work work;
    std::lock_guard lock(mu_);
    wake_pending_ = false;
    work.answers.swap(ready_);
    if (!work.answers.empty() || in_flight_ == kBatchesInFlight || callbacks_.empty()) return work;
    work.webview = callbacks_.front().webview;
    work.document = callbacks_.front().document;
    const std::size_t before = bytes_;
    while (!callbacks_.empty() && work.batch.size_bytes() < batch_bytes && callbacks_.front().document == work.document) {
      CallbackItem& c = callbacks_.front();
      work.batch.add(c.callback_id, c.arg_json);
      bytes_ -= c.bytes();
      if (c.call != kNoCall) release_if_last(c.call);
      callbacks_.pop_front();
    }
    ++in_flight_;
    if (before > bytes_) room_.notify_all();
    return work;
  }

  // A batch in flight is done (or could not be sent).
  void batch_done() {
    std::lock_guard lock(mu_);
    --in_flight_;
  }

  // Nowhere left to send: queued callbacks are dropped, held answers become ready, and nobody waits any more.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    callbacks_.clear();
    bytes_ = 0;
    callbacks_of_call_.clear();
    for (auto& [call, answer] : held_) ready_.push_back(std::move(answer));
    held_.clear();
    room_.notify_all();
  }

  // Waits until every callback queued for `call` so far has gone into a batch or was dropped.
  void wait_sent(CallId call) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return closed_ || !callbacks_of_call_.contains(call); });
  }

  std::size_t queued_bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  bool shown(DocumentId document) const {
    return std::find(shown_.begin(), shown_.end(), document) != shown_.end();
  }
  void release_if_last(CallId call) {
    auto it = callbacks_of_call_.find(call);
    if (--it->second != 0) return;
    callbacks_of_call_.erase(it);
    for (auto h = held_.begin(); h != held_.end();)
      if (h->first == call) {
        ready_.push_back(std::move(h->second));
        h = held_.erase(h);
      } else {
        ++h;
      }
  }

  const std::size_t bound_bytes_;
  mutable std::mutex mu_;
  std::condition_variable room_;  // producers waiting for the page to take a batch, and wait_sent
  std::deque<CallbackItem> callbacks_;
  std::vector<DocumentId> shown_;  // one document per window at most
  std::size_t bytes_ = 0;
  std::unordered_map<CallId, std::size_t> callbacks_of_call_;  // queued callbacks per emitting call
  std::deque<Answer> ready_;
  std::vector<std::pair<CallId, Answer>> held_;  // waiting for their call's queued callbacks
  bool wake_pending_ = false;  // the sender has been woken and has not taken the work yet
  std::size_t in_flight_ = 0;  // batches with the page; a completion takes again
  bool closed_ = false;
};

}  // namespace tw::shell
