/*
 * Checks that error_object records dump their members in ascending name order whatever extra
 * fields are added, including a negative exit code and an empty array, and that command_error
 * keeps its own copy of the message.
 */
#include "app/error.h"

#include <gtest/gtest.h>

namespace tw::app {
namespace {

enum class DemoCode { PickerDismissed };

TEST(ErrorRecord, MembersAreWrittenInAscendingNameOrder) {
  nlohmann::json git = error_object("NONZERO_EXIT", "git failed.");
  git["exitCode"] = 128;
  // Keys of nlohmann::json's default object type are kept sorted, so exitCode lands between code
  // and message.
  EXPECT_EQ(git.dump(), R"({"code":"NONZERO_EXIT","exitCode":128,"message":"git failed."})");

  nlohmann::json negative = error_object("NONZERO_EXIT", "m");
  negative["exitCode"] = -1073741510;
  EXPECT_EQ(negative.dump(), R"({"code":"NONZERO_EXIT","exitCode":-1073741510,"message":"m"})");

  nlohmann::json oslib = error_object("PATH_EMPTY", "m");
  oslib["missing"] = nlohmann::json::array();
  EXPECT_EQ(oslib.dump(), R"({"code":"PATH_EMPTY","message":"m","missing":[]})");

  nlohmann::json exported = error_object("BAD_BASE64", "m");
  exported["relPath"] = "a/b.txt";
  EXPECT_EQ(exported.dump(), R"({"code":"BAD_BASE64","message":"m","relPath":"a/b.txt"})");

  EXPECT_EQ(error_object("KEYCHAIN", "Two sentences. Like this.").dump(),
            R"({"code":"KEYCHAIN","message":"Two sentences. Like this."})");
}

TEST(ErrorRecord, CommandErrorOwnsItsText) {
  std::string text = "No folder was chosen.";
  auto record = command_error(DemoCode::PickerDismissed, text);
  // Changing the source string afterwards shows the record holds its own copy.
  text = "changed";
  EXPECT_EQ(record.code, DemoCode::PickerDismissed);
  EXPECT_EQ(record.message, "No folder was chosen.");
}

}  // namespace
}  // namespace tw::app
