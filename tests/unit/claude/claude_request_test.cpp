// The prompt's limits, the request of each form and the interview's input line.
#include "commands/claude/claude_request.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "commands/proc/runner.h"
#include "support/fake_bin.h"

namespace tw::commands::claude {
namespace {

namespace fs = std::filesystem;
using proc::ProcErrorKind;
using proc::ProcProgram;

TEST(Prompt, Limits) {
  EXPECT_TRUE(Prompt::parse(std::string(1048576, 'p')).ok());
  auto big = Prompt::parse(std::string(1048577, 'p'));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().kind, ProcErrorKind::InvalidArgument);
  EXPECT_TRUE(big.error().message.ends_with("\" is not usable: it is larger than 1 MiB."));
  // All blanks is empty, whatever its size.
  auto blanks = Prompt::parse(std::string(1048577, ' '));
  ASSERT_FALSE(blanks.ok());
  EXPECT_TRUE(blanks.error().message.ends_with(" is not usable: it is empty."));

  EXPECT_EQ(Prompt::parse("").error().message, "prompt \"\" is not usable: it is empty.");
  EXPECT_EQ(Prompt::parse("\n\n").error().message, "prompt \"\\n\\n\" is not usable: it is empty.");
  EXPECT_EQ(Prompt::parse("\xE3\x80\x80").error().message, "prompt \"\xE3\x80\x80\" is not usable: it is empty.");
  EXPECT_EQ(Prompt::parse("  keep me \n")->text(), "  keep me \n");
}

TEST(ClaudeRequest, Forms) {
  const auto prompt = *Prompt::parse("Hi");
  auto probe = claude_request(ClaudeMode::Probe, std::nullopt, "/w");
  EXPECT_EQ(probe.program, ProcProgram::Claude);
  EXPECT_EQ(probe.args, (std::vector<std::string>{"--version"}));
  EXPECT_FALSE(probe.stdin_text.has_value());
  EXPECT_EQ(probe.timeout, std::chrono::seconds(1800));
  EXPECT_EQ(probe.cwd, fs::path("/w"));

  auto qa = claude_request(ClaudeMode::Qa, prompt, "/w");
  EXPECT_EQ(qa.args, (std::vector<std::string>{"--print", "--output-format", "stream-json", "--verbose"}));
  EXPECT_EQ(qa.stdin_text, "Hi");

  auto iv = claude_request(ClaudeMode::Interview, prompt, "/w");
  EXPECT_EQ(iv.args, (std::vector<std::string>{"--print", "--input-format", "stream-json", "--output-format",
                                               "stream-json", "--verbose", "--tools", "", "--strict-mcp-config",
                                               "--disable-slash-commands"}));
  EXPECT_EQ(iv.stdin_text, stream_json_user_line(prompt));
  EXPECT_FALSE(iv.askpass.has_value());
}

TEST(ClaudeRequest, TheEmptyArgumentReachesTheChild) {
  test::FakeBin bin;
  test::ScopedEnv steps("FAKE_CHILD_STEPS", "argv");
  auto req = claude_request(ClaudeMode::Interview, *Prompt::parse("Hi"), "/");
  auto r = proc::run_proc_captured(req, proc::new_proc_control());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_NE(r->stdout_bytes.find("arg[--tools]\narg[]\narg[--strict-mcp-config]\n"), std::string::npos);
}

TEST(StreamJsonUserLine, ExactBytes) {
  EXPECT_EQ(stream_json_user_line(*Prompt::parse("Hi")),
            "{\"message\":{\"content\":\"Hi\",\"role\":\"user\"},\"type\":\"user\"}\n");
  EXPECT_EQ(stream_json_user_line(*Prompt::parse("Hi")).size(), 57u);
  EXPECT_EQ(stream_json_user_line(*Prompt::parse(std::string("q\"\\/\b\t\n\f\r\x01\x1f\x7f\0é", 15))),
            "{\"message\":{\"content\":\"q\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\\u0000é\",\"role\":\"user\"},"
            "\"type\":\"user\"}\n");
}

}  // namespace
}  // namespace tw::commands::claude
