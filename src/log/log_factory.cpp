/*
 * Settles a logger name from the store, looks it up in a constant registry of builders and runs
 * the one found.
 */
#include "log/log_factory.h"

#include <map>

#include "config/config_store.h"

namespace brev {
namespace {

using Registry = std::map<std::string, std::unique_ptr<LogFactoryBuilderInterface>, std::less<>>;

const Registry& registry() {
  // Filled on the first call, which the language makes thread-safe, and not changed afterwards.
  static const Registry entries = [] {
    Registry r;
    r.emplace(std::string(kHookLoggerType), std::make_unique<HookLoggerFactory>());
    return r;
  }();
  return entries;
}

}  // namespace

Result<std::shared_ptr<Logger>> logFactoryService::LoadLogger(const std::string& name) {
  auto found = registry().find(name);
  if (found == registry().end()) return Fail("unsupported log factory type");
  return found->second->Build();
}

std::unique_ptr<LogFactoryService> DefaultService<LogFactoryService>::Make() {
  return std::make_unique<logFactoryService>();
}

Result<std::shared_ptr<Logger>> InitLogger() {
  // The default must be in place before the read below. A failed read gives an empty name, which
  // LoadLogger rejects as unregistered.
  Store().SetDefault("LOGGER_TYPE", std::string(kHookLoggerType));
  std::string name = Store().GetString("LOGGER_TYPE").value_or("");
  return Services::Get<LogFactoryService>().LoadLogger(name);
}

}  // namespace brev
