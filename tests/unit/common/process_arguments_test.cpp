/*
 * Checks that a secret is overwritten in the remembered argument list, both as an argument of its
 * own and after an equals sign, at unchanged length.
 */
#include "common/process_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brev {
namespace {

TEST(ScrubProcessArgument, OverwritesTheSecretWhereverItWasGiven) {
  std::vector<std::string> given = {
      "brevctl", "export",           "--passphrase", "s3cret words",
      "--file",  "s3cret words.pem", "-n",           "--passphrase=s3cret words"};
  std::vector<char*> argv;
  for (auto& a : given) argv.push_back(a.data());
  // A C argument list ends with a null pointer, which the count passed below leaves out.
  argv.push_back(nullptr);
  RememberProcessArguments(static_cast<int>(given.size()), argv.data());

  ScrubProcessArgument("");  // nothing to hide: nothing changes
  EXPECT_EQ(std::string(argv[3]), "s3cret words");

  // Twelve characters become twelve x; the file name only begins with the secret and stays.
  ScrubProcessArgument("s3cret words");
  std::vector<std::string> seen(argv.begin(), argv.end() - 1);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"brevctl", "export", "--passphrase", "xxxxxxxxxxxx", "--file",
                                      "s3cret words.pem", "-n", "--passphrase=xxxxxxxxxxxx"}));
  RememberProcessArguments(0, nullptr);
}

}  // namespace
}  // namespace brev
