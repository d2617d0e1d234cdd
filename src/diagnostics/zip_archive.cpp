#include "diagnostics/zip_archive.h"

#include <zip.h>

#include <ctime>

namespace brev {
namespace {

std::string zipErrorText(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  return text;
}

Result<void> addMember(zip_t* archive, const std::string& name, const std::string& content) {
  zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
  if (source == nullptr) return Failf("adding {}: {}", name, zip_strerror(archive));
  zip_int64_t index =
      zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(source);
    return Failf("adding {}: {}", name, zip_strerror(archive));
  }
  auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_mtime(archive, i, 0, 0) != 0) {
    return Failf("adding {}: {}", name, zip_strerror(archive));
  }
  return {};
}

}  // namespace

std::string SupportBundlePath(const std::string& directory,
                              std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%m-%d-%Y_%H:%M:%S", &local);
  return fmt::format("{}{}Brevinode-supportbundle-{}.zip", directory, '/', stamp);
}

Result<void> WriteSupportBundle(const std::string& path,
                                const std::vector<std::unique_ptr<Collector>>& collectors) {
  int errorCode = 0;
  // libzip writes to a temporary file beside `path` and renames it on close.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &errorCode);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, errorCode);
    std::string text = zipErrorText(&error);
    zip_error_fini(&error);
    return Failf("open {}: {}", path, text);
  }
  for (const auto& collector : collectors) {
    for (const auto& [entry, content] : collector->GetData()) {
      auto added = addMember(archive, collector->GetName() + "/" + entry, content);
      if (!added) {
        zip_discard(archive);
        return added;
      }
    }
  }
  if (zip_close(archive) != 0) {
    std::string text = zip_strerror(archive);
    zip_discard(archive);
    return Failf("write {}: {}", path, text);
  }
  return {};
}

}  // namespace brev
