/*
 * Loads, saves, tests and removes YAML files whose paths may start with "~". Each operation
 * expands its path through GetHomePath, which relies on HomeDirectory, before touching the disk.
 * Reading, removing and creating directories are done by running commands, while the content is
 * written through FileOperation. Nothing is cached between calls.
 */
#include "host/yaml_operation.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "host/command_runner.h"
#include "host/file_operation.h"

namespace brev {
namespace {

// "a/b.yaml" gives "a", "/b.yaml" gives "/" and a bare name gives ".", so mkdir is not handed an
// empty argument.
std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

class DefaultYAMLOperation : public YAMLOperation {
 public:
  bool FileExists(const std::string& path) override {
    auto expanded = GetHomePath(path);
    if (!expanded) return false;
    auto content = Services::Get<CommandRunner>().Output({}, {"cat", *expanded});
    return content && !content->empty();
  }

  Result<std::string> GetHomePath(const std::string& path) override {
    if (path.empty() || path[0] != '~') return path;
    std::string home = BREV_TRY(HomeDirectory());
    // Only the "~" is dropped and the slash after it kept: with the home "/root", "~/a" becomes
    // "/root/a".
    return home + path.substr(1);
  }

  Result<YAML::Node> ReadYAML(const std::string& path) override {
    std::string expanded = BREV_TRY(GetHomePath(path));
    std::string content = BREV_TRY(Services::Get<CommandRunner>().Output({}, {"cat", expanded}));
    // yaml-cpp reports malformed text by throwing; the exception is turned into a failed Result
    // here.
    try {
      return YAML::Load(content);
    } catch (const YAML::Exception& e) {
      return Fail(e.what());
    }
  }

  Result<void> RemoveFile(const std::string& path) override {
    std::string expanded = BREV_TRY(GetHomePath(path));
    return Services::Get<CommandRunner>().Run({}, {"rm", expanded});
  }

  Result<void> SaveYAML(const YAML::Node& value, const std::string& path) override {
    std::string expanded = BREV_TRY(GetHomePath(path));
    YAML::Emitter emitter;
    emitter << value;
    // The emitter records errors instead of throwing them, so its state is checked before its text
    // is used.
    if (!emitter.good()) return Fail(emitter.GetLastError());
    std::string encoded = std::string(emitter.c_str()) + "\n";
    BREV_CHECK(Services::Get<CommandRunner>().Run({}, {"mkdir", "-p", parentOf(expanded)}));
    return Services::Get<FileOperation>().WriteFile(expanded, encoded, 0600);
  }
};

}  // namespace

Result<std::string> HomeDirectory() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset; the lookup below then goes by the effective user.
  if (home != nullptr && *home != '\0') return std::string(home);
  if (const passwd* pw = getpwuid(geteuid());
      pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir) {
    return std::string(pw->pw_dir);
  }
  return Fail("$HOME is not defined");
}

std::unique_ptr<YAMLOperation> DefaultService<YAMLOperation>::Make() {
  return std::make_unique<DefaultYAMLOperation>();
}

}  // namespace brev
