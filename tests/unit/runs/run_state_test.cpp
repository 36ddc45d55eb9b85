/*
 * Tests the JSON form of each RunState kind, how state_from_outcome maps a process result onto a
 * state, and how RunStateCell counts elapsed seconds and keeps only its first finish. It also
 * tests how RunRegistry refuses an insert by id or by a live run on the same target.
 */
#include "commands/runs/run_state.h"

#include <gtest/gtest.h>

#include "commands/runs/run_registry.h"

namespace tw::commands::runs {
namespace {

using proc::ProcErrorKind;

TEST(RunState, JsonOfEachVariant) {
  RunState running;
  // A default-constructed RunState is running, and its JSON holds only the kind.
  EXPECT_EQ(to_json(running).dump(), R"({"kind":"running"})");
  RunState exited{RunState::Kind::Exited, -3};
  EXPECT_EQ(to_json(exited).dump(), R"({"kind":"exited","code":-3})");
  RunState aborted{RunState::Kind::Aborted, 0, "timeout"};
  EXPECT_EQ(to_json(aborted).dump(), R"({"kind":"aborted","reason":"timeout"})");
  // Each kind writes only its own fields; for failed, "code" is the failure name as a string, not
  // a number.
  RunState failed{RunState::Kind::Failed, 0, "", "BinNotFound", "claude was not found."};
  EXPECT_EQ(to_json(failed).dump(), R"({"kind":"failed","code":"BinNotFound","message":"claude was not found."})");
}

TEST(RunState, OutcomeMapping) {
  // The 7 passed here becomes the state's elapsed_seconds, as the last check of this test shows.
  auto of = [](Result<Unit, proc::ProcError> r) { return to_json(state_from_outcome(r, 7)).dump(); };
  EXPECT_EQ(of(Unit{}), R"({"kind":"exited","code":0})");
  EXPECT_EQ(of(Err{proc::ProcError{ProcErrorKind::NonzeroExit, "claude ended with exit code 2.", 2}}),
            R"({"kind":"exited","code":2})");
  // A death without an exit code is never reported as a clean exit.
  EXPECT_EQ(of(Err{proc::ProcError{ProcErrorKind::NonzeroExit, "claude was killed.", std::nullopt}}),
            R"({"kind":"exited","code":-1})");
  // Timeout becomes aborted with reason "timeout" and Killed becomes reason "abort"; each other
  // kind in the loop becomes failed, with kind_name as code and the error text as message.
  EXPECT_EQ(of(Err{proc::error_from_text(ProcErrorKind::Timeout, "t")}), R"({"kind":"aborted","reason":"timeout"})");
  EXPECT_EQ(of(Err{proc::error_from_text(ProcErrorKind::Killed, "k")}), R"({"kind":"aborted","reason":"abort"})");
  for (auto kind : {ProcErrorKind::BinNotFound, ProcErrorKind::CwdNotAbsolute, ProcErrorKind::CwdNotFound,
                    ProcErrorKind::CwdNotADirectory, ProcErrorKind::InvalidArgument, ProcErrorKind::SpawnFailed,
                    ProcErrorKind::IoFailed})
    EXPECT_EQ(of(Err{proc::error_from_text(kind, "why")}),
              R"({"kind":"failed","code":")" + std::string(proc::kind_name(kind)) + R"(","message":"why"})");
  EXPECT_EQ(state_from_outcome(Unit{}, 7).elapsed_seconds, 7u);
}

TEST(RunState, ElapsedSecondsDropFractionsAndFreezeAtTheEnd) {
  const auto t0 = std::chrono::steady_clock::now();
  RunStateCell cell(t0);
  // 1900 ms gives 1, not 2: whole seconds are truncated, not rounded.
  EXPECT_EQ(cell.snapshot(t0 + std::chrono::milliseconds(1900)).second, 1u);
  EXPECT_EQ(cell.snapshot(t0 + std::chrono::milliseconds(2000)).second, 2u);
  // The first finish returns true and sets the state; the second returns false and changes
  // nothing, so the Killed outcome and its 9 seconds are dropped.
  EXPECT_TRUE(cell.finish(state_from_outcome(Unit{}, 3)));
  EXPECT_FALSE(cell.finish(state_from_outcome(Err{proc::error_from_text(ProcErrorKind::Killed, "k")}, 9)));
  // An hour past t0 the snapshot still gives the 3 seconds fixed at finish.
  auto [state, elapsed] = cell.snapshot(t0 + std::chrono::hours(1));
  EXPECT_EQ(state.kind, RunState::Kind::Exited);
  EXPECT_EQ(elapsed, 3u);
}

TEST(RunRegistryTest, TakenIdsComeBeforeLiveTargetsAndEndedRunsNeverBlock) {
  struct Rec {
    explicit Rec(std::string t) : target(std::move(t)) {}
    std::string target;
    RunStateCell cell{std::chrono::steady_clock::now()};
  };
  RunRegistry<Rec> registry;
  // same builds a predicate that matches records with the given target; insert uses it to look for
  // a live run on that target.
  auto same = [](const std::string& t) { return [t](const Rec& other) { return other.target == t; }; };
  auto a = std::make_shared<Rec>("/p");
  EXPECT_EQ(registry.insert("a", a, same("/p")), std::nullopt);
  EXPECT_EQ(registry.insert("b", std::make_shared<Rec>("/p"), same("/p")), RunRegistry<Rec>::Refusal::AlreadyLive);
  // Both the id and the live target clash here and IdTaken is reported, so the id is checked
  // first.
  EXPECT_EQ(registry.insert("a", std::make_shared<Rec>("/p"), same("/p")), RunRegistry<Rec>::Refusal::IdTaken);
  a->cell.finish(state_from_outcome(Unit{}, 0));
  // Once a's cell is finished it no longer counts as live, so a new run on "/p" is accepted.
  EXPECT_EQ(registry.insert("b", std::make_shared<Rec>("/p"), same("/p")), std::nullopt);
  // An ended run still holds its id, even for a different target, and find keeps returning the
  // first record.
  EXPECT_EQ(registry.insert("a", std::make_shared<Rec>("/q"), same("/q")), RunRegistry<Rec>::Refusal::IdTaken);
  EXPECT_EQ(registry.find("a"), a);
  // Lookup by id is case-sensitive.
  EXPECT_EQ(registry.find("A"), nullptr);
}

}  // namespace
}  // namespace tw::commands::runs
