/*
 * Checks the pure text side of logging: one entry becomes a terminal line or a file line, and
 * level names become levels. Terminal lines carry a coloured four-letter level word and a padded
 * message with control characters made visible; file lines are key=value pairs with quoting where
 * needed. The tests pass a fixed local time and compare complete strings, so a change of one space
 * or escape shows. NO_COLOR is read from the environment, and the tests that compare colours set
 * or clear it first.
 */
#include "log/log_format.h"

#include <gtest/gtest.h>

#include "log_test_support.h"

namespace brev {
namespace {

using logtest::LocalTime;

TEST(LogFormatTest, TerminalLineIsColouredFourLetterWordAndPaddedMessage) {
  struct Case {
    LogLevel level;
    std::string message;
    std::string expected;
  };
  // A NO_COLOR in the developer's or build machine's environment would strip the colours that the
  // table expects.
  testing::ScopedEnv colour{"NO_COLOR", std::nullopt};
  const std::string pad40(40, ' ');
  // The message is filled up to 44 characters and one space is added. "Done" gets 40; "Done\n\n"
  // keeps one line feed, which counts as a character, and gets 39; "Größe" has 7 bytes but 5
  // characters and also gets 39.
  const Case cases[] = {
      {LogLevel::Info, "Done", "\x1b[36mINFO\x1b[0m Done" + pad40 + " \n"},
      {LogLevel::Warning, "Done", "\x1b[33mWARN\x1b[0m Done" + pad40 + " \n"},
      {LogLevel::Error, "Done", "\x1b[31mERRO\x1b[0m Done" + pad40 + " \n"},
      {LogLevel::Fatal, "Done", "\x1b[31mFATA\x1b[0m Done" + pad40 + " \n"},
      {LogLevel::Panic, "Done", "\x1b[31mPANI\x1b[0m Done" + pad40 + " \n"},
      {LogLevel::Debug, "Done", "\x1b[37mDEBU\x1b[0m Done" + pad40 + " \n"},
      {LogLevel::Trace, "Done", "\x1b[37mTRAC\x1b[0m Done" + pad40 + " \n"},
      // Only one trailing line feed goes.
      {LogLevel::Info, "Done\n", "\x1b[36mINFO\x1b[0m Done" + pad40 + " \n"},
      {LogLevel::Info, "Done\n\n", "\x1b[36mINFO\x1b[0m Done\n" + std::string(39, ' ') + " \n"},
      {LogLevel::Info, "", "\x1b[36mINFO\x1b[0m " + std::string(44, ' ') + " \n"},
      // Longer messages are not cut.
      {LogLevel::Info, std::string(50, 'x'), "\x1b[36mINFO\x1b[0m " + std::string(50, 'x') + " \n"},
      // Padding counts characters, not UTF-8 bytes.
      {LogLevel::Info, "Größe", "\x1b[36mINFO\x1b[0m Größe" + std::string(39, ' ') + " \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(FormatTerminalLine({LocalTime(2024, 1, 2, 3, 4, 5), c.level, c.message}), c.expected);
  }
}

// NO_COLOR with any non-empty value takes the colours away and leaves the
// line otherwise as it was; an empty value is as good as none.
TEST(LogFormatTest, NoColorLeavesTheLevelWordWithoutColour) {
  struct Case {
    std::optional<std::string> noColor;
    LogLevel level;
    std::string expected;
  };
  const std::string pad40(40, ' ');
  const Case cases[] = {
      {std::nullopt, LogLevel::Error, "\x1b[31mERRO\x1b[0m Done" + pad40 + " \n"},
      {"", LogLevel::Warning, "\x1b[33mWARN\x1b[0m Done" + pad40 + " \n"},
      {"1", LogLevel::Info, "INFO Done" + pad40 + " \n"},
      {"1", LogLevel::Error, "ERRO Done" + pad40 + " \n"},
      {"false", LogLevel::Warning, "WARN Done" + pad40 + " \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noColor.value_or("(unset)"));
    // Made anew for each case and undone at the end of the iteration, so no value carries over
    // into the next one.
    testing::ScopedEnv colour{"NO_COLOR", c.noColor};
    EXPECT_EQ(FormatTerminalLine({LocalTime(2024, 1, 2, 3, 4, 5), c.level, "Done"}), c.expected);
  }
}

// Text from outside (a cloud message, an API Status, command output) must
// not drive the terminal: no escape sequence, carriage return or
// reordering character reaches it raw. Line feeds and tabs stay.
TEST(LogFormatTest, TerminalTextFromOutsideCannotDriveTheTerminal) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"window title", "\x1b]0;owned\x07x", "\\x1b]0;owned\\ax"},
      {"erased line and a fake success", "bad code\x1b[2K\rinstall succeeded",
       "bad code\\x1b[2K\\rinstall succeeded"},
      {"C1 control sequence introducer",
       "a\xc2\x9b"
       "31mred",
       "a\\u009b31mred"},
      {"right-to-left override", "abc\xe2\x80\xaetxt.exe", "abc\\u202etxt.exe"},
      {"invalid UTF-8", "a\xff", "a\\xff"},
      {"lines, tabs and letters stay", "Größe\n\tzwei", "Größe\n\tzwei"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeTerminalText(c.text), c.shown);
    // The same text goes through the full formatter as well, to prove that the escaping is applied
    // there and not just offered as a function.
    std::string line =
        FormatTerminalLine({LocalTime(2024, 1, 2, 3, 4, 5), LogLevel::Error, c.text});
    // The escape check after this one starts 8 bytes past the start of the level word: 4 for
    // "ERRO" and 4 for the colour reset that follows it. An escape found beyond that point would
    // have come from the message.
    EXPECT_NE(line.find(c.shown), std::string::npos) << line;
    // The level's own colour codes are the only escapes on the line.
    EXPECT_EQ(line.find('\x1b', line.find("ERRO") + 8), std::string::npos) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos);
  }
}

TEST(LogFormatTest, FileLineHasLocalTimeLevelAndQuotedMessage) {
  struct Case {
    LogLevel level;
    std::string message;
    std::string expected;
  };
  const std::string time = "time=\"2024-01-02 03:04:05\" ";
  // A message stays bare only if made of plain characters such as letters and - . _ / @ ^ +; a
  // space, an equals sign or a letter like ö brings quotes. Inside them quotes, backslashes and
  // control characters are escaped, and so are the no-break space and invalid bytes. The case with
  // a NUL gives its length, 3+1+4+1+1+1 = 11, since the string would otherwise end at the NUL.
  const Case cases[] = {
      {LogLevel::Info, "Installing", time + "level=info msg=Installing\n"},
      {LogLevel::Warning, "x", time + "level=warning msg=x\n"},
      {LogLevel::Debug, "a-b.c_d/e@f^g+h", time + "level=debug msg=a-b.c_d/e@f^g+h\n"},
      {LogLevel::Error, "two words", time + "level=error msg=\"two words\"\n"},
      {LogLevel::Trace, "", time + "level=trace\n"},
      {LogLevel::Info, "say \"hi\" \\ now", time + "level=info msg=\"say \\\"hi\\\" \\\\ now\"\n"},
      {LogLevel::Info, "a\nb\tc\rd", time + "level=info msg=\"a\\nb\\tc\\rd\"\n"},
      {LogLevel::Info, std::string("nul\0bell\a\x1b\x7f", 11),
       time + "level=info msg=\"nul\\x00bell\\a\\x1b\\x7f\"\n"},
      {LogLevel::Info, "key=value", time + "level=info msg=\"key=value\"\n"},
      {LogLevel::Info, "Größe", time + "level=info msg=\"Größe\"\n"},
      {LogLevel::Info, "no\u00a0break", time + "level=info msg=\"no\\u00a0break\"\n"},
      {LogLevel::Info, "bad\xff", time + "level=info msg=\"bad\\xff\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(FormatFileLine({LocalTime(2024, 1, 2, 3, 4, 5), c.level, c.message}), c.expected);
  }
}

// Case does not matter in names. An unknown or empty name gives debug, so a misspelt level makes
// the log fuller rather than losing entries.
TEST(LogFormatTest, LevelNamesFollowTheTableAndUnknownMeansDebug) {
  struct Case {
    std::string name;
    LogLevel level;
  };
  const Case cases[] = {
      {"panic", LogLevel::Panic},  {"FATAL", LogLevel::Fatal},     {"Error", LogLevel::Error},
      {"warn", LogLevel::Warning}, {"WARNING", LogLevel::Warning}, {"info", LogLevel::Info},
      {"DEBUG", LogLevel::Debug},  {"trace", LogLevel::Trace},     {"verbose", LogLevel::Debug},
      {"", LogLevel::Debug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseLogLevel(c.name), c.level);
  }
  // The list runs from the most severe level down to the given one, which is included; the order
  // is part of the comparison.
  EXPECT_EQ(LevelsUpTo(LogLevel::Warning),
            (std::vector<LogLevel>{LogLevel::Panic, LogLevel::Fatal, LogLevel::Error,
                                   LogLevel::Warning}));
}

}  // namespace
}  // namespace brev
