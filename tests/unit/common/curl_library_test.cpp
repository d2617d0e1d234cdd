/*
 * Checks the table of libcurl functions loaded at run time, with its typed option setters and info
 * getters. The type rules are proved while compiling: two concepts ask whether a call would
 * compile, and the static_asserts list accepted and rejected types. The tests then load the real
 * library, take a URL apart through the table, and read the errors for a library that is absent or
 * is not libcurl.
 */
#include "common/curl_library.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brev {
namespace {

// The value types the typed setters accept: a mismatch is a compile error,
// not a value libcurl would read with the wrong width at run time.
template <CURLoption Option, class T>
concept Settable = requires(const CurlLibrary& lib, CURL* handle, T value) {
  // A call that does not compile makes the concept false instead of breaking the build, which is
  // what lets rejected types be asserted.
  lib.SetOpt<Option>(handle, value);
};
template <CURLINFO Info, class T>
concept Readable = requires(const CurlLibrary& lib, CURL* handle, T* out) {
  lib.GetInfo<Info>(handle, out);
};

using WriteCallback = size_t (*)(char*, size_t, size_t, void*);

static_assert(Settable<CURLOPT_NOSIGNAL, long>);
static_assert(!Settable<CURLOPT_NOSIGNAL, int>, "an int is narrower than the long curl reads");
// The constant's own type is not accepted, so a caller has to convert it to long first.
static_assert(!Settable<CURLOPT_SSLVERSION, decltype(CURL_SSLVERSION_TLSv1_2)>);
static_assert(Settable<CURLOPT_URL, const char*>);
static_assert(Settable<CURLOPT_ERRORBUFFER, std::nullptr_t>);
static_assert(!Settable<CURLOPT_URL, long>);
static_assert(Settable<CURLOPT_WRITEFUNCTION, WriteCallback>);
static_assert(!Settable<CURLOPT_WRITEFUNCTION, void*>);
static_assert(!Settable<CURLOPT_WRITEDATA, WriteCallback>);
static_assert(Settable<CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t>);
static_assert(Settable<CURLOPT_CAINFO_BLOB, curl_blob*>);
static_assert(!Settable<CURLOPT_CAINFO_BLOB, const char*>);
static_assert(Readable<CURLINFO_RESPONSE_CODE, long>);
// curl writes a long through this pointer; on 64-bit Linux that is eight bytes, four more than an
// int holds.
static_assert(!Readable<CURLINFO_RESPONSE_CODE, int>);
static_assert(Readable<CURLINFO_CONNECT_TIME_T, curl_off_t>);
static_assert(!Readable<CURLINFO_CONNECT_TIME_T, double>);
static_assert(Readable<CURLINFO_TLS_SSL_PTR, const curl_tlssessioninfo*>);

TEST(CurlLibrary, LoadsOnceAndWorks) {
  auto first = LoadCurl();
  ASSERT_TRUE(first) << first.error().message();
  auto again = LoadCurl();
  ASSERT_TRUE(again);
  // Compares the pointers, so both calls must have returned the same table.
  EXPECT_EQ(*first, *again);

  // Calls through the table reach libcurl: a URL is taken apart.
  const CurlLibrary& curl = **first;
  CURLU* url = curl.urlNew();
  ASSERT_NE(url, nullptr);
  ASSERT_EQ(curl.urlSet(url, CURLUPART_URL, "https://example.test:8443/x", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(curl.urlGet(url, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "example.test");
  // libcurl allocated the host string, so it goes back through libcurl's own free function;
  // cleaning up the handle does not release it.
  curl.curlFree(host);
  curl.urlCleanup(url);
}

TEST(CurlLibrary, MissingLibraryOrFunctionIsAClearError) {
  struct Case {
    const char* library;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"libbrevctl-test-absent.so.4",
       {"HTTP requests need libcurl, which could not be loaded: ",
        "libbrevctl-test-absent.so.4: cannot open shared object file",
        "; install the libcurl4 package"}},
      // A library that loads but is not libcurl: the first function is missing.
      {"libc.so.6",
       {"HTTP requests need libcurl, but libc.so.6 has no curl_global_init (",
        "undefined symbol: curl_global_init", "; install the libcurl4 package"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    auto opened = OpenCurlLibrary(c.library);
    ASSERT_FALSE(opened);
    for (const std::string& text : c.said) {
      EXPECT_NE(opened.error().message().find(text), std::string::npos) << opened.error().message();
    }
  }
}

}  // namespace
}  // namespace brev
