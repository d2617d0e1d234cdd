// Reading the bootstrap objects: the element stream, the count and the
// application namespace.
#include <gtest/gtest.h>

#include "bootstrap/bootstrap_application.h"
#include "bootstrap/bootstrap_creation.h"

namespace brev {
namespace {

// Brackets, commas and an escaped quote inside strings must not end an object early. The object
// {"b":2} sits in a nested array, so it is passed over with the scalars: only objects directly in
// the outer array are handed over, as their exact source text.
TEST(ForEachBootstrapObject, HandsOverObjectsInOrderAndSkipsOtherElements) {
  std::vector<std::string> seen;
  auto collect = [&](std::string_view o) -> Result<void> {
    seen.emplace_back(o);
    return {};
  };
  ASSERT_TRUE(ForEachBootstrapObject(
      R"( [ {"a":"x,]}"} , 7, "text", null, [1,{"b":2}], {"c":{"d":["]"]}}, {"e":"\"}"} ] )",
      collect));
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"a":"x,]}"})", R"({"c":{"d":["]"]}})",
                                            R"({"e":"\"}"})"}));

  // collect only appends, so the list is emptied first; an empty array then succeeds without a
  // single call.
  seen.clear();
  EXPECT_TRUE(ForEachBootstrapObject("[]", collect));
  EXPECT_TRUE(seen.empty());
  // In order: no text, no array, a missing closing bracket, a missing comma and an unterminated
  // string. What was handed over before the fault is not checked.
  for (const char* malformed : {"", "{}", "[{\"a\":1}", "[{\"a\":1} {\"b\":2}]", "[{\"a\":\"x]"}) {
    SCOPED_TRACE(malformed);
    EXPECT_FALSE(ForEachBootstrapObject(malformed, collect));
  }
}

TEST(ForEachBootstrapObject, StopsAtTheFirstError) {
  int visits = 0;
  auto result = ForEachBootstrapObject(R"([{"a":1},{"b":2},{"c":3}])", [&](std::string_view) {
    // The second call fails, so a count of 2 shows that {"c":3} was never handed over and that the
    // callback's own error comes back unchanged.
    return ++visits == 2 ? Result<void>(Fail("create failed")) : Result<void>();
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "create failed");
  EXPECT_EQ(visits, 2);
}

TEST(GetBootstrapObjectsCount, CountsElementsOfAnArray) {
  // An empty count means the call must fail; a null error then means that the wording is left
  // open.
  struct Case {
    const char* objects;
    std::optional<std::size_t> count;
    const char* error;
  };
  const Case cases[] = {
      {R"([{"kind":"Namespace"},{"kind":"ConfigMap"}])", 2, nullptr},
      {"[]", 0, nullptr},
      {"null", std::nullopt, "failed to get bootstrap objects"},
      {"{}", std::nullopt, nullptr},
      {"[1]", std::nullopt, nullptr},
      {"[", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.objects);
    auto count = GetBootstrapObjectsCount(c.objects);
    // This has to be fatal, as the next check dereferences the count whenever the case expects
    // one.
    ASSERT_EQ(count.has_value(), c.count.has_value());
    if (c.count) EXPECT_EQ(*count, *c.count);
    if (!count && c.error) EXPECT_EQ(count.error().message(), c.error);
  }
}

TEST(GetNamespaceOfApp, FindsTheNamespaceLabelledAsTheAppliance) {
  struct Case {
    const char* objects;
    const char* expected;  // null: not found
  };
  // The first row holds three rules: a namespace without the label is passed over, the kind
  // matches in whatever case, and the first of two matches wins. The other rows show that the kind
  // must be a namespace and that label key and value are case-sensitive.
  const Case cases[] = {
      {R"([{"kind":"Namespace","metadata":{"name":"plugins"}},
           {"kind":"NAMESPACE","metadata":{"name":"appliance","labels":{"app":"tarnwick"}}},
           {"kind":"Namespace","metadata":{"name":"second","labels":{"app":"tarnwick"}}}])",
       "appliance"},
      {R"([{"kind":"ConfigMap","metadata":{"name":"cm","labels":{"app":"tarnwick"}}}])", nullptr},
      {R"([{"kind":"Namespace","metadata":{"name":"x","labels":{"App":"tarnwick"}}}])", nullptr},
      {R"([{"kind":"Namespace","metadata":{"name":"x","labels":{"app":"Tarnwick"}}}])", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.objects);
    auto ns = getNamespaceOfApp(c.objects);
    if (c.expected) {
      // Stops before the dereference below and prints the reason.
      ASSERT_TRUE(ns) << ns.error().message();
      EXPECT_EQ(*ns, c.expected);
    } else {
      ASSERT_FALSE(ns);
      EXPECT_EQ(ns.error().message(), "failed to find tarnwick namespace object");
    }
  }
}

}  // namespace
}  // namespace brev
