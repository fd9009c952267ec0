/*
 * Checks, case by case, that executable names and folder paths are brought to one comparable form
 * and that GameMatcher accepts an image path when its file name equals a listed name or its folder
 * lies at or under a listed folder. Each row runs on its own, and a failure prints the input that
 * caused it.
 */
#include "engine/game_matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pomu::engine {
namespace {

// Only outer white space is trimmed, Unicode spaces included. Only one trailing ".exe" is dropped,
// so "tool.exe.exe" keeps one, and "exe" without a dot stays whole. Lowering uses full Unicode
// case mapping, so one capital can become two code points. Bytes that are not valid UTF-8 pass
// through unchanged.
TEST(NormalizeExeName, TrimsLowersAndDropsExe) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"  Game.EXE  ", "game"},
      {".exe", ""},
      {"a.exe", "a"},
      {"exe", "exe"},
      {"MapleStory.Exe", "maplestory"},
      {"tool.exe.exe", "tool.exe"},
      {"game.exe ", "game"},
      {"\u00A0\u3000Launcher.exe\u2003", "launcher"},    // Unicode white space
      {"\u00C4RGER.EXE", "\u00E4rger"},                  // Latin-1 capital
      {"\u0414\u0418\u0420.exe", "\u0434\u0438\u0440"},  // Cyrillic
      {"\u0391\u03A3.EXE", "\u03B1\u03C3"},              // no final-sigma rule ...
      {"\u0391\u03A3", "\u03B1\u03C3"},                  // ... so both forms agree
      {"\u0130.exe", "i\u0307"},                         // full mapping: two code points
      {"\u212A.exe", "k"},                               // Kelvin sign
      {"\U00010400.exe", "\U00010428"},                  // Deseret, four bytes
      {"\u5192\u967A.exe", "\u5192\u967A"},              // no case
      {"A\xFF"
       "B.exe",
       "a\xFF"
       "b"},  // invalid UTF-8 kept as bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_exe_name(c.input), c.expected) << "input: " << c.input;
  }
}

// All separators become backslashes and trailing ones are trimmed, so "C:\" ends as "c:" and a
// path of separators alone ends empty. White space is trimmed only at the ends of the whole
// string, not before a separator.
TEST(NormalizePath, TrimsSeparatorsAndUsesBackslashes) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"C:/Games/ABC//", "c:\\games\\abc"},
      {"C:\\", "c:"},
      {"\\/\\", ""},
      {"", ""},
      {"  \t/home/Player/Games/ \n", "\\home\\player\\games"},
      {"C:\\Games\\ABC \\", "c:\\games\\abc "},  // white space inside stays
      {"D:\\\u00C4PFEL\\\u0130", "d:\\\u00E4pfel\\i\u0307"},
      {"\u3000C:\\Spiele\\\u2028", "c:\\spiele"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_path(c.input), c.expected) << "input: " << c.input;
  }
}

// A name must equal the whole file name less ".exe", so "abc" takes neither "abcd.exe" nor
// "abc.exe.bak", nor a folder called abc. A folder matches only up to a separator or the end, so
// "abc" does not take "abcd". "/" normalises to the empty folder: it takes the empty image and
// paths starting with a backslash, but not "c:\x.exe".
TEST(GameMatcher, MatchesByNameOrFolderAtPathBoundary) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> names;
    std::string image;
    bool expected;
  };
  const Case cases[] = {
      {{}, {"abc"}, "C:\\Games\\ABC.exe", true},
      {{}, {" ABC.EXE "}, "D:\\elsewhere\\abc.exe", true},
      {{}, {"abc"}, "C:\\Games\\abcd.exe", false},
      {{}, {"abc"}, "C:\\Games\\abc.exe.bak", false},
      {{}, {"abc"}, "abc.exe", true},  // no folder at all
      {{}, {"abc"}, "C:\\abc\\other.exe", false},
      {{"C:\\Games"}, {}, "C:\\Games\\ABC.exe", true},
      {{"C:\\Games\\abc"}, {}, "c:\\games\\abc\\bin\\a.exe", true},
      {{"C:\\Games\\abc"}, {}, "c:\\games\\abcd\\a.exe", false},
      {{"C:\\Games\\abc\\"}, {}, "C:/GAMES/ABC", true},  // the folder itself
      {{"C:\\"}, {}, "C:\\Windows\\notepad.exe", true},  // a drive root takes the drive
      {{"C:\\"}, {}, "D:\\Games\\x.exe", false},
      {{"/"}, {}, "", true},  // a folder that normalises to nothing
      {{"/"}, {}, "\\tmp\\x.exe", true},
      {{"/"}, {}, "c:\\x.exe", false},
      {{"/root/.wine/drive_c/Games/MapleStory"},
       {},
       "/root/.wine/drive_c/Games/MapleStory/MapleStory.exe",
       true},
      {{"C:\\Spiele\\\u00C4"}, {}, "c:\\spiele\\\u00E4\\x.exe", true},
      {{}, {"\u0391\u03A3"}, "C:\\\u0391\u03A3.exe", true},
      {{"C:\\Games", "C:\\Games"}, {"x", "x"}, "C:\\Games\\y.exe", true},  // duplicates
      {{}, {}, "C:\\Games\\ABC.exe", false},
      {{"C:\\Other"}, {"zzz"}, "C:\\Games\\ABC.exe", false},
  };
  for (const auto& c : cases) {
    // A fresh matcher per case, so no list carries over between rows.
    GameMatcher matcher(c.paths, c.names);
    EXPECT_EQ(matcher.matches(c.image), c.expected)
        << "image: " << c.image << " paths: " << ::testing::PrintToString(c.paths)
        << " names: " << ::testing::PrintToString(c.names);
  }
}

// Both lists keep the caller's order and duplicates, and a name that normalises to empty is kept
// rather than dropped.
TEST(GameMatcher, KeepsNormalisedListsInOrder) {
  GameMatcher matcher({"C:/B/", "C:\\A"}, {"Z.EXE", "z", ".exe"});
  EXPECT_EQ(matcher.paths(), (std::vector<std::string>{"c:\\b", "c:\\a"}));
  EXPECT_EQ(matcher.names(), (std::vector<std::string>{"z", "z", ""}));
}

}  // namespace
}  // namespace pomu::engine
