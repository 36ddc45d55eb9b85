// One blocking step, then the answer built from its result in a family's own terms.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/command.h"
#include "runtime/runtime.h"

namespace tw::app {
namespace {

using Step = std::function<Result<int, std::string>()>;

// The three answers answer_from_blocking_step builds from: rejected and resolved wrap the error or
// value as JSON, and the throw case expects the unfinished text, as a JSON string, carrying the
// exception's message.
struct TextAnswers {
  static std::string unfinished(std::string_view description) { return "unfinished: " + std::string(description); }
  static Outcome rejected(const std::string& error) { return Outcome::rejected(json(error)); }
  static Outcome resolved(const int& value) { return Outcome::resolved(json(value)); }
};

asio::awaitable<Outcome> answer_of(Step step) {
  co_return co_await answer_from_blocking_step<TextAnswers>(std::move(step));
}

TEST(AnswerFromBlockingStep, ValueErrorAndThrowEachAnswerInTheFamilysTerms) {
  struct Case {
    const char* name;
    Step step;
    bool ok;
    std::string json_text;
  };
  // A thrown exception becomes a rejected outcome whose text is the unfinished text with "the
  // blocking step failed: " before what().
  const Case cases[] = {
      {"value", [] { return Result<int, std::string>(7); }, true, "7"},
      {"error", [] { return Result<int, std::string>(Err{std::string("refused")}); }, false, R"("refused")"},
      {"throw", []() -> Result<int, std::string> { throw std::runtime_error("disk on fire"); }, false,
       R"("unfinished: the blocking step failed: disk on fire")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = runtime::block_on(answer_of(c.step));
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.json_text, c.json_text);
  }
}

TEST(AnswerFromBlockingStep, TheStepRunsOffTheWorkerAndItsStateIsReleasedOnce) {
  auto state = std::make_shared<std::string>("captured");
  Step step = [held = state]() -> Result<int, std::string> {
    // A step run on a worker thread returns an error, so the ok check below fails.
    if (runtime::Runtime::get().workers().running_in_this_thread()) return Err{std::string("ran on a worker")};
    return static_cast<int>(held->size());
  };
  const Outcome got = runtime::block_on(answer_of(std::move(step)));
  EXPECT_TRUE(got.ok) << got.json_text;
  // "captured" has 8 characters.
  EXPECT_EQ(got.json_text, "8");
  // Only the test's own reference is left, so the copy captured by the step was released once the
  // answer came back.
  EXPECT_EQ(state.use_count(), 1);
}

}  // namespace
}  // namespace tw::app
