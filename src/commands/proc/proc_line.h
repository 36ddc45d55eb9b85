#pragma once
// A run's output as lines: the line record, its event payload, the sinks that receive lines, and the
// splitter and decoder that make them from the raw bytes of the two streams.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"

namespace tw::commands::proc {

enum class ProcStream { Stdout, Stderr };

struct ProcLine {
  std::uint64_t seq;  // one counter for both streams of a run, from 0
  ProcStream stream;
  std::string text;  // without its line end, valid UTF-8
};

// {"seq", "stream", "text"}: the payload of the run events.
std::string proc_line_json(const ProcLine& line);

// Receives each output line, on the thread that runs the child.
class OutputLineSink {
 public:
  virtual ~OutputLineSink() = default;
  virtual void on_line(const ProcLine& line) = 0;
  // Waits until the lines handed on so far have reached their reader.
  virtual void flush() {}
};

// The system's sink: each line becomes the event `event_name` with its proc_line_json payload.
class EventLineSink final : public OutputLineSink {
 public:
  EventLineSink(std::shared_ptr<app::App> app, std::string event_name);
  void on_line(const ProcLine& line) override;
  void flush() override;

 private:
  std::shared_ptr<app::App> app_;
  std::string event_name_;
};

inline constexpr std::size_t kMaxLineBytes = 65535;

// Splits a stream into lines as its bytes arrive. emit(raw) gets each line without its line feed; a line
// longer than kMaxLineBytes is cut into pieces as it grows, so one is never held much beyond that.
class LineSplitter {
 public:
  template <class Emit>
  void feed(std::string_view bytes, Emit&& emit) {
    while (!bytes.empty()) {
      const void* found = std::memchr(bytes.data(), '\n', bytes.size());
      if (found == nullptr) break;
      const std::size_t at = static_cast<const char*>(found) - bytes.data();
      if (pending_.empty()) {
        emit(bytes.substr(0, at));
      } else {
        pending_.append(bytes.data(), at);
        emit(std::string_view(pending_));
        pending_.clear();
      }
      bytes.remove_prefix(at + 1);
    }
    pending_.append(bytes);
    if (pending_.size() > kMaxLineBytes) {
      emit(std::string_view(pending_));
      pending_.clear();
    }
  }
  // The end of the stream: a last line without a line feed is delivered.
  template <class Emit>
  void finish(Emit&& emit) {
    if (!pending_.empty()) emit(std::string_view(pending_));
    pending_.clear();
  }

 private:
  std::string pending_;
};

// A line's text: carriage returns at its end stripped, decoded as UTF-8 with invalid sequences replaced.
std::string line_text(std::string_view raw);
// The same into an existing text, reusing its storage.
void assign_line_text(std::string& text, std::string_view raw);

}  // namespace tw::commands::proc
