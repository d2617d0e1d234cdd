#include "common/regular_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace brev {
namespace {

using testing::TempDir;

// Files an operator or another local user can put where the tool expects a
// small text file: only a regular file within the limit is read, and
// nothing blocks.
TEST(ReadRegularFileTest, OnlySmallRegularFilesAreRead) {
  TempDir dir;
  std::string regular = dir.Write("record", "logdir: /x\n");
  std::string large = dir.Write("large", std::string(65, 'x'));
  std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string missing = (dir.path() / "missing").string();
  struct Case {
    std::string path;
    std::string want;   // content when read
    std::string error;  // the error when refused
  };
  const Case cases[] = {
      {regular, "logdir: /x\n", ""},
      {fifo, "", "read " + fifo + ": not a regular file"},
      {"/dev/zero", "", "read /dev/zero: not a regular file"},
      {dir.str(), "", "read " + dir.str() + ": Is a directory"},
      {large, "", "read " + large + ": the file is larger than 64 bytes"},
      {missing, "", "open " + missing + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = ReadRegularFile(c.path, 64);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, c.want);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace brev
