/*
 * Checks the network values that end up in the configuration: the cluster range, the proxy
 * settings and the rendered registries file. The range is looked up through the process-wide
 * Store(), which therefore needs AutomaticEnv before the first lookup and a reset afterwards. The
 * other two tests call a function and compare its result, with the proxy variables fixed by
 * ScopedEnv.
 */
#include <gtest/gtest.h>

#include "common/strings.h"
#include "config/config_service.h"
#include "config/config_store.h"
#include "test_support.h"

namespace brev {
namespace {

using testing::ScopedEnv;

TEST(ClusterRangesTest, EnvironmentRangeIsCheckedAndReturnedUnchanged) {
  struct Case {
    std::optional<std::string> env;
    std::string want;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, "10.42.0.0/16", ""},
      {"", "10.42.0.0/16", ""},
      {"10.50.0.0/16", "10.50.0.0/16", ""},
      {"10.50.1.7/16", "10.50.1.7/16", ""},
      {"fd00::/8", "fd00::/8", ""},
      {"10.50.0.0", "",
       "error parsing network range for BREVINODE_CLUSTER_CIDR, error: invalid CIDR address: "
       "10.50.0.0"},
      {"10.50.0.0/33", "",
       "error parsing network range for BREVINODE_CLUSTER_CIDR, error: invalid CIDR address: "
       "10.50.0.0/33"},
  };
  Store().Reset();
  Store().AutomaticEnv();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    ScopedEnv env("BREVINODE_CLUSTER_CIDR", c.env);
    auto range = getK3sCIDRFor("BREVINODE_CLUSTER_CIDR", "10.42.0.0/16");
    if (c.error.empty()) {
      ASSERT_TRUE(range) << range.error().message();
      EXPECT_EQ(*range, c.want);
    } else {
      ASSERT_FALSE(range);
      EXPECT_EQ(range.error().message(), c.error);
    }
  }
  Store().Reset();
}

TEST(ProxyValuesTest, LowerCaseNameWinsEvenWhenEmptyAndNoProxyAlwaysHoldsRanges) {
  struct Case {
    const char* name;
    std::optional<std::string> httpLower, httpUpper, noProxyUpper;
    std::map<std::string, std::string> want;
  };
  const std::string ranges = "10.42.0.0/16,10.43.0.0/16,.cluster.local";
  // A lower-case variable that is set but empty switches the proxy off: the upper-case one is not
  // consulted and the result has no http_proxy entry. Blanks around a value are trimmed.
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, {{"no_proxy", ranges}}},
      {"empty lower-case hides upper-case",
       "",
       "http://proxy:3128",
       std::nullopt,
       {{"no_proxy", ranges}}},
      {"upper-case used when lower is unset",
       std::nullopt,
       " http://proxy:3128 ",
       std::nullopt,
       {{"http_proxy", "http://proxy:3128"}, {"no_proxy", ranges}}},
      {"existing no_proxy comes first",
       std::nullopt,
       std::nullopt,
       "example",
       {{"no_proxy", "example," + ranges}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All six names are fixed, so that proxy settings of the machine running the tests cannot add
    // entries to the map.
    ScopedEnv a("http_proxy", c.httpLower), b("HTTP_PROXY", c.httpUpper),
        d("https_proxy", std::nullopt), e("HTTPS_PROXY", std::nullopt), f("no_proxy", std::nullopt),
        g("NO_PROXY", c.noProxyUpper);
    EXPECT_EQ(getProxyValues("10.42.0.0/16", "10.43.0.0/16"), c.want);
  }
}

TEST(RegistriesTemplateTest, EveryPullGoesToTheOneRegistryHost) {
  std::string rendered = RenderRegistriesTemplate("mirror.example:5000");
  auto lines = Split(rendered, '\n');
  // The line feed at the very end yields one more, empty piece, which is the lines[16] checked
  // last.
  ASSERT_EQ(lines.size(), 17u);  // 16 lines, each ending in a line feed
  EXPECT_EQ(lines[0], "mirrors:");
  EXPECT_EQ(lines[3], "      - \"https://mirror.example:5000\"");
  // The endpoint line repeats every six lines, once for each mirror entry, and must name the same
  // host each time.
  EXPECT_EQ(lines[9], lines[3]);
  EXPECT_EQ(lines[15], lines[3]);
  EXPECT_EQ(lines[13], "  \"*\":");
  EXPECT_EQ(lines[5], "      \"^rancher/(.*)\": \"public/halvex-brevinode/rancher/$1\"");
  EXPECT_EQ(lines[16], "");
}

}  // namespace
}  // namespace brev
