/*
 * Exercises writing, reading, finding and removing a kept answer with real files in a temporary
 * directory. A sample answer is written and read back, then the same path is occupied by a link, a
 * directory, a file with too wide a mode or damaged text. Reading has three outcomes that the
 * tests keep apart: an error, success with an empty optional when there is no file, and success
 * with an answer.
 */
#include "lifecycle/kept_answer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace brev {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempDir;

// Compared character for character with the encoder's output in the round trip, so spacing added
// here would have to survive decoding and encoding.
constexpr const char* kObjects =
    R"([{"kind":"Namespace","metadata":{"name":"tarnwick","labels":{"app":"tarnwick"}}},)"
    R"({"kind":"Secret","metadata":{"name":"client-credentials","namespace":"tarnwick"},)"
    R"("data":{"client-credentials.json":"c2VjcmV0"}},7])";

KeptAnswer sample() {
  KeptAnswer answer;
  answer.command = "recover";
  answer.codeDigest = CodeDigest("recover-1");
  answer.k3sInstalled = true;
  answer.objects = *BootstrapObjects::Decode(kObjects);
  return answer;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no specified order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(KeptAnswer, RoundTripsPrivatelyAndReplacesAnEarlierAnswer) {
  TempDir dir;
  std::string path = (dir.path() / ".brevinode-answer").string();
  ASSERT_TRUE(WriteKeptAnswer(path, sample()));
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100600
  // becomes 0600.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, ::geteuid());

  auto read = ReadKeptAnswer(path);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->command, "recover");
  EXPECT_EQ((*read)->codeDigest, CodeDigest("recover-1"));
  // A digest that came out equal for different codes would satisfy the line above; a second code
  // rules that out.
  EXPECT_NE((*read)->codeDigest, CodeDigest("recover-2"));
  EXPECT_TRUE((*read)->k3sInstalled);
  // Order, keys and the element that is not an object, as answered.
  EXPECT_EQ(*EncodeBootstrapObjects((*read)->objects.items()), kObjects);

  KeptAnswer later = sample();
  later.k3sInstalled = false;
  ASSERT_TRUE(WriteKeptAnswer(path, later));
  EXPECT_FALSE((*ReadKeptAnswer(path))->k3sInstalled);
  // No temporary file stays behind.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{".brevinode-answer"});

  ASSERT_TRUE(RemoveKeptAnswer(path));
  EXPECT_FALSE(KeptAnswerExists(path));
  auto none = ReadKeptAnswer(path);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(RemoveKeptAnswer(path)) << "nothing to remove is fine";
}

// Whatever stands at the answer's place and is not a private file of ours
// is neither written through nor read.
TEST(KeptAnswer, RefusesLinksAndFilesThatAreNotPrivate) {
  TempDir dir;
  std::string path = (dir.path() / ".brevinode-answer").string();
  std::string target = dir.Write("target", "operator's file\n");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  // A link counts as existing, although both writing and reading are refused below.
  EXPECT_TRUE(KeptAnswerExists(path));

  auto written = WriteKeptAnswer(path, sample());
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().message(), HasSubstr("symbolic link"));
  EXPECT_EQ(testing::ReadFile(target), "operator's file\n");
  auto read = ReadKeptAnswer(path);
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().message(), HasSubstr("symbolic link"));

  ASSERT_EQ(::unlink(path.c_str()), 0);
  fs::create_directory(path);
  EXPECT_FALSE(WriteKeptAnswer(path, sample()));
  fs::remove(path);

  // The answer is valid when written and only its mode is widened afterwards, so the mode is what
  // the refusal must come from.
  ASSERT_TRUE(WriteKeptAnswer(path, sample()));
  ::chmod(path.c_str(), 0644);
  read = ReadKeptAnswer(path);
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().message(), HasSubstr("not private"));
}

TEST(KeptAnswer, ADamagedAnswerIsAnErrorNotAnEmptyInstallation) {
  TempDir dir;
  // The expected form is a header object on the first line and the object array after it. The last
  // case has a whole header and an array that stops inside its first element.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"no header", "[]"},
      {"header not JSON", "{\n[]"},
      {"header without its fields", "{\"command\":\"install\"}\n[]"},
      {"objects cut short",
       "{\"command\":\"install\",\"code\":\"\",\"k3sInstalled\":false}\n[{\"kind\":"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode is set to 0600 after writing, so that the content is the only thing left to object
    // to.
    std::string path = dir.Write(c.name, c.content);
    ::chmod(path.c_str(), 0600);
    auto read = ReadKeptAnswer(path);
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().message(), HasSubstr("is damaged"));
  }
}

}  // namespace
}  // namespace brev
