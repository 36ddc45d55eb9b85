/*
 * Implements the bounded queue around one shared state guarded by a mutex. offer appends an item
 * and wakes a waiting receiver. receive waits up to the given time, then pops the front item.
 * disconnect_receiver flags the state so that later offers fail, and drops whatever is still
 * queued. queue_stdin_line turns an offer's outcome into a result carrying a sentence for the
 * user.
 */
#include "commands/proc/stdin_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace tw::commands::proc {

struct StdinQueue::State {
  std::size_t slots;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> items;
  bool receiver_gone = false;
};

StdinQueue::StdinQueue(std::size_t slots) : state_(std::make_shared<State>()) { state_->slots = slots; }

StdinQueue::Offer StdinQueue::offer(Item item) {
  std::lock_guard lock(state_->mu);
  if (state_->receiver_gone) return Offer::Disconnected;
  // The slot check comes after the disconnect check, so a gone receiver wins over a full queue.
  // With 32 slots, the 33rd offer made before any receive gets Full; with zero slots, every offer
  // is Full.
  if (state_->items.size() >= state_->slots) return Offer::Full;
  state_->items.push_back(std::move(item));
  state_->cv.notify_one();
  return Offer::Queued;
}

std::optional<StdinQueue::Item> StdinQueue::receive(std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->mu);
  // The predicate makes a spurious wakeup go back to waiting. When the time runs out with nothing
  // queued, the result is nullopt. The receiver_gone flag is not looked at here.
  state_->cv.wait_for(lock, wait, [&] { return !state_->items.empty(); });
  if (state_->items.empty()) return std::nullopt;
  Item item = std::move(state_->items.front());
  state_->items.pop_front();
  return item;
}

void StdinQueue::disconnect_receiver() {
  std::lock_guard lock(state_->mu);
  state_->receiver_gone = true;
  // Items queued but not yet taken are dropped along with the receiver.
  state_->items.clear();
}

Result<Unit, ProcError> queue_stdin_line(StdinQueue& queue, StdinQueue::Item item) {
  switch (queue.offer(std::move(item))) {
    case StdinQueue::Offer::Queued: return Unit{};
    case StdinQueue::Offer::Disconnected:
      return Err{error_from_text(ProcErrorKind::IoFailed,
                                 "The session is no longer running, so there is nothing to send to.")};
    case StdinQueue::Offer::Full: break;
  }
  return Err{error_from_text(ProcErrorKind::IoFailed,
                             "The session has not read the messages already queued for it, so this one was not "
                             "sent. Wait for it to answer.")};
}

}  // namespace tw::commands::proc
