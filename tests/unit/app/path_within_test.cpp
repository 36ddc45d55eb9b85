/*
 * Table-driven tests of path_is_within, which decides whether a path lies inside a root under a
 * chosen path grammar. Each row is checked twice: once with A-Z folded and once with exact
 * comparison. The Windows table covers drive letters, long-path and UNC prefixes, and relative
 * forms. The Posix table also checks that the two-argument call behaves like exact comparison.
 */
#include "app/path_within.h"

#include <gtest/gtest.h>

namespace tw::app {
namespace {

// One row: the path, the root, and the answer expected under each comparison mode.
struct Case {
  const char* path;
  const char* root;
  bool folded;  // the answer with A-Z folded
  bool exact;   // the answer with exact comparison
};

// The rows show what the Windows grammar does. "/" and "\" both separate components, and repeated
// or trailing separators are ignored. A root matches only at whole components, so "Repository" is
// not under "Repo". ".." is never resolved. An empty root contains every path. A "\\?\" path
// counts only under a root with the same prefix.
TEST(PathIsWithin, WindowsGrammarInBothComparisonModes) {
  const Case cases[] = {
      {R"(C:\Work\Repo\src)", R"(c:\work\repo)", true, false},
      {R"(C:/Work/Repo/src)", R"(c:\work\repo)", true, false},
      {R"(C:/Work/Repo/src)", R"(C:\Work\Repo)", true, true},
      {R"(C:\Work\Repo)", R"(C:\Work\Repo\)", true, true},
      {R"(C:\Work\\Repo\\)", R"(C:\Work\Repo)", true, true},
      {R"(C:\Work\Repository)", R"(C:\Work\Repo)", false, false},
      {R"(C:\Work)", R"(C:\Work\Repo)", false, false},
      {"C:\\Work\\\xC3\x89t\xC3\xA9", "C:\\Work\\\xC3\xA9t\xC3\xA9", false, false},  // only A-Z fold
      {R"(C:\anything\at\all)", R"(C:\)", true, true},
      {R"(D:\x)", R"(C:\)", false, false},
      {R"(\\?\C:\Work\Repo)", R"(C:\Work\Repo)", false, false},
      {R"(\\?\C:\Work\Repo\x)", R"(\\?\C:\Work\Repo)", true, true},
      {R"(C:/a/../b)", R"(C:/b)", false, false},
      {R"(C:/a/../b)", R"(C:/a/..)", true, true},
      {R"(C:\a)", "", true, true},
      {"", "", true, true},
      {R"(\\server\share\dir\f)", R"(\\SERVER\share)", true, false},
      {R"(\\server\share)", R"(\\server\share\)", true, true},
      {R"(\\server\other)", R"(\\server\share)", false, false},
      {R"(\\.\pipe\x)", R"(\\.\pipe)", true, true},
      {R"(\\?\C:\a\.\b)", R"(\\?\C:\a\b)", false, false},  // "." stands after the long-path prefix
      {R"(\\?\C:\a/b)", R"(\\?\C:\a)", false, false},        // one component "a/b" there
      {R"(\\?\C:\a/b)", R"(\\?\C:\a\b)", false, false},
      {R"(C:\a\.\b)", R"(C:\a\b)", true, true},              // elsewhere "." adds nothing
      {R"(.\a)", R"(a)", false, false},                      // a leading "." of a relative path stands
      {R"(a\b)", R"(a)", true, true},
      {R"(C:a)", R"(C:)", true, true},
      {R"(C:\a)", R"(C:a)", false, false},
  };
  // The path and root are streamed after each check so that a failing row can be identified.
  for (const Case& c : cases) {
    EXPECT_EQ(path_is_within(c.path, c.root, PathGrammar::Windows, ComponentMatch::AsciiFold), c.folded)
        << c.path << " in " << c.root;
    EXPECT_EQ(path_is_within(c.path, c.root, PathGrammar::Windows, ComponentMatch::Exact), c.exact)
        << c.path << " in " << c.root;
  }
}

// Under Posix only "/" separates components, so "\" is part of a name. Repeated slashes and "."
// components are still dropped.
TEST(PathIsWithin, PosixGrammarIsThePlatformDefault) {
  const Case cases[] = {
      {"/home/a/Repo/src", "/home/a/Repo", true, true},
      {"/home/a/repo/src", "/home/a/Repo", true, false},
      {"/home/a/Repo", "/home/a/Repo/", true, true},
      {"/home/a/Repository", "/home/a/Repo", false, false},
      {"/home/a", "/home/a/Repo", false, false},
      {"/anything", "/", true, true},
      {"relative/x", "/", false, false},
      {"/a/../b", "/b", false, false},
      {"/a\\b", "/a", false, false},  // a backslash is part of a name here
      {"//a//b/", "/a/b", true, true},
      {"/a/./b", "/a/b", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_is_within(c.path, c.root, PathGrammar::Posix, ComponentMatch::AsciiFold), c.folded)
        << c.path << " in " << c.root;
    // The call with defaults is expected to give the exact-comparison answer, so its defaults must
    // match the Posix grammar here.
    EXPECT_EQ(path_is_within(c.path, c.root), c.exact) << c.path << " in " << c.root;
  }
}

}  // namespace
}  // namespace tw::app
