/*
 * Exercises the file service on real files in a temporary directory: copying, writing, reading,
 * opening, and taking one raw member out of a JSON document.
 */
#include "host/file_operation.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace brev {
namespace {

class FileOperationTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  FileOperation& files = Services::Get<FileOperation>();
};

TEST_F(FileOperationTest, CopyFileTruncatesAnExistingDestination) {
  std::string source = dir.Write("source", "short");
  std::string destination = dir.Write("destination", "a much longer old content");
  // The old content has 25 characters and the new one 5, so a copy that did not truncate would
  // leave a tail behind.
  ASSERT_TRUE(files.CopyFile(source, destination));
  EXPECT_EQ(testing::ReadFile(destination), "short");

  auto missing = files.CopyFile(dir.str() + "/none", destination);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is("ENOENT"));
  EXPECT_EQ(testing::ReadFile(destination), "short");  // untouched when the source cannot be opened
}

TEST_F(FileOperationTest, WriteReadAndOpen) {
  std::string path = dir.str() + "/secret";
  ASSERT_TRUE(files.WriteFile(path, "one\n", 0600));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(files.ReadFile(path), "one\n");

  // Returns the number of characters written, 3 for "two", and replaces the earlier four bytes.
  EXPECT_EQ(files.WriteToFile("two", path), 3u);
  EXPECT_EQ(files.ReadFile(path), "two");

  {
    // The inner scope lets go of the handle before the next read, since fputs may hold the text in
    // a buffer until the stream is closed.
    auto file = files.OpenFile(path, O_WRONLY | O_APPEND, 0);
    ASSERT_TRUE(file) << file.error().message();
    std::fputs("+more", file->get());
  }
  EXPECT_EQ(files.ReadFile(path), "two+more");

  EXPECT_FALSE(files.ReadFile(dir.str() + "/none"));
  EXPECT_FALSE(files.WriteToFile("x", dir.str() + "/no/such/dir/file"));
}

TEST_F(FileOperationTest, ReadBootstrapObjectsKeepsTheTextAsItIs) {
  struct Case {
    std::string document;
    std::string result;  // the raw member, or "error"
  };
  // Brackets inside a string do not end the array, names match whatever their case or escapes, and
  // the last duplicate wins. A missing member or a null document gives empty text, while a cut-off
  // array or a top-level array is an error.
  for (
      const Case& c : std::vector<Case>{
          {R"({"id": "x", "bootstrapObjects": [ {"kind" : "Namespace", "s": "a]}\"b"} ] , "z": 1})",
           R"([ {"kind" : "Namespace", "s": "a]}\"b"} ])"},
          {R"({"BootstrapObjects":[1],"bootstrapobjects":[2]})", "[2]"},
          {R"({"bootstrap\u004fbjects": [3]})", "[3]"},
          {R"({"id": "x"})", ""},
          {"null", ""},
          {R"({"bootstrapObjects": [1)", "error"},
          {"[]", "error"},
      }) {
    SCOPED_TRACE(c.document);
    std::string path = dir.Write("answer.json", c.document);
    auto raw = files.ReadBootstrapObjectsFromFile(path);
    EXPECT_EQ(raw ? *raw : "error", c.result);
  }
}

}  // namespace
}  // namespace brev
