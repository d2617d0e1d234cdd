/*
 * Decodes small JSON arrays, runs filterOutKNativeObjects over them and compares what is left with
 * an expected text. The filter edits the decoded list in place and its result tells just success
 * or failure, so the test encodes objects->items() afterwards. In these cases an object goes for
 * its namespace, its name, its API group or missing metadata, while metadata of the wrong type is
 * an error.
 */
#include "bootstrap/knative_filter.h"

#include <gtest/gtest.h>

namespace brev {
namespace {

// A bundle's cluster serves none of the serverless add-on's kinds: every
// object of it must go, whatever marks it, and nothing else.
TEST(FilterOutKNativeObjects, DropsTheServerlessAddOnAndNothingElse) {
  // The output is compared as exact text, so expected arrays are written compactly and with their
  // keys in input order.
  struct Case {
    const char* name;
    std::string in;
    std::string out;  // "error" for malformed objects
  } cases[] = {
      {"kept in order, keys as they came",
       R"([{"metadata":{"name":"b"},"kind":"A"},{"kind":"B","metadata":{"name":"a"}}])",
       R"([{"metadata":{"name":"b"},"kind":"A"},{"kind":"B","metadata":{"name":"a"}}])"},
      {"namespace knative-serving",
       R"([{"kind":"A","metadata":{"name":"x","namespace":"knative-serving"}}])", "[]"},
      {"name containing knative", R"([{"kind":"A","metadata":{"name":"net-knative-hook"}}])", "[]"},
      {"metadata missing", R"([{"kind":"A"},{"kind":"B","metadata":{"name":"b"}}])",
       R"([{"kind":"B","metadata":{"name":"b"}}])"},
      {"metadata not an object", R"([{"kind":"B","metadata":"x"}])", "error"},
      {"a Service of the serving group, in another namespace",
       R"([{"apiVersion":"serving.knative.dev/v1","kind":"Service","metadata":{"name":"brev-plugin-echo","namespace":"plugins"}},)"
       R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"echo","namespace":"plugins"}}])",
       R"([{"apiVersion":"v1","kind":"Service","metadata":{"name":"echo","namespace":"plugins"}}])"},
      {"the group itself",
       R"([{"apiVersion":"knative.dev/v1","kind":"X","metadata":{"name":"x"}}])", "[]"},
      {"eventing and networking groups",
       R"([{"apiVersion":"eventing.knative.dev/v1","kind":"Broker","metadata":{"name":"a"}},)"
       R"({"apiVersion":"networking.internal.knative.dev/v1alpha1","kind":"Certificate","metadata":{"name":"b"}}])",
       "[]"},
      {"groups that only look alike stay",
       R"([{"apiVersion":"notknative.dev/v1","kind":"A","metadata":{"name":"a"}},)"
       R"({"apiVersion":"knative.dev.example.com/v1","kind":"B","metadata":{"name":"b"}},)"
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"c","namespace":"knative"}}])",
       R"([{"apiVersion":"notknative.dev/v1","kind":"A","metadata":{"name":"a"}},)"
       R"({"apiVersion":"knative.dev.example.com/v1","kind":"B","metadata":{"name":"b"}},)"
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"c","namespace":"knative"}}])"},
      {"element not an object", R"([1])", "error"},
  };
  // Groups match whole or after a dot: networking.internal.knative.dev goes, while notknative.dev
  // and knative.dev.example.com stay. The namespace knative is no match for knative-serving.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto objects = BootstrapObjects::Decode(c.in);
    // A malformed element may be refused here or by the filter below. Both count as "error", and
    // without a decoded list there is nothing to filter.
    if (!objects) {
      EXPECT_EQ("error", c.out) << objects.error().message();
      continue;
    }
    auto filtered = filterOutKNativeObjects(*objects);
    EXPECT_EQ(filtered ? *EncodeBootstrapObjects(objects->items()) : "error", c.out);
  }
}

}  // namespace
}  // namespace brev
