#pragma once
// An interview's bounded queue into the child's standard input: the senders offer without ever waiting,
// the runner's writer thread takes the items in order.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "commands/proc/proc_error.h"

namespace tw::commands::proc {

// Texts written whole, or the close marker.
class StdinQueue {
 public:
  enum class Offer { Queued, Full, Disconnected };
  struct Item {
    bool close = false;  // the close marker
    std::string text;
  };

  explicit StdinQueue(std::size_t slots);
  // Never waits: Full when every slot is taken, Disconnected when the receiving side is gone.
  Offer offer(Item item);
  // Receiving side (the runner's writer thread): waits up to `wait` for the next item.
  std::optional<Item> receive(std::chrono::milliseconds wait);
  // The receiving side is dropped: later offers see Disconnected.
  void disconnect_receiver();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Offers one item without waiting: IoFailed with the interview's sentence when the queue is full or no
// longer read.
Result<Unit, ProcError> queue_stdin_line(StdinQueue& queue, StdinQueue::Item item);
inline constexpr std::size_t kInterviewQueueSlots = 32;

}  // namespace tw::commands::proc
