#include "common/curl_library.h"

#include <dlfcn.h>

#include <string>

namespace brev {
namespace {

// What an operator does about any failure below; the oldest libcurl with
// every function and option this program uses is 7.85.
constexpr const char* kInstallAdvice = "install the libcurl4 package (7.85 or later)";

template <class Fn>
bool resolve(void* library, const char* name, const char* symbol, Fn& slot, std::string& error) {
  dlerror();
  void* address = dlsym(library, symbol);
  if (address == nullptr) {
    const char* why = dlerror();
    error = std::string("HTTP requests need libcurl, but ") + name + " has no " + symbol + " (" +
            (why != nullptr ? why : "no such symbol") + "); " + kInstallAdvice;
    return false;
  }
  slot = reinterpret_cast<Fn>(address);
  return true;
}

}  // namespace

Result<CurlLibrary> OpenCurlLibrary(const char* name) {
  // Local: libcurl's symbols and those of what it pulls in stay out of the
  // global namespace, so they cannot stand in for another library's.
  void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    return Fail(std::string("HTTP requests need libcurl, which could not be loaded: ") +
                (why != nullptr ? why : name) + "; " + kInstallAdvice);
  }
  CurlLibrary curl;
  std::string error;
  bool ok = resolve(library, name, "curl_global_init", curl.globalInit, error) &&
            resolve(library, name, "curl_easy_init", curl.easyInit, error) &&
            resolve(library, name, "curl_easy_cleanup", curl.easyCleanup, error) &&
            resolve(library, name, "curl_easy_reset", curl.easyReset, error) &&
            resolve(library, name, "curl_easy_perform", curl.easyPerform, error) &&
            resolve(library, name, "curl_easy_strerror", curl.easyStrerror, error) &&
            resolve(library, name, "curl_easy_setopt", curl.easySetopt, error) &&
            resolve(library, name, "curl_easy_getinfo", curl.easyGetinfo, error) &&
            resolve(library, name, "curl_slist_append", curl.slistAppend, error) &&
            resolve(library, name, "curl_slist_free_all", curl.slistFreeAll, error) &&
            resolve(library, name, "curl_share_init", curl.shareInit, error) &&
            resolve(library, name, "curl_share_cleanup", curl.shareCleanup, error) &&
            resolve(library, name, "curl_share_setopt", curl.shareSetopt, error) &&
            resolve(library, name, "curl_url", curl.urlNew, error) &&
            resolve(library, name, "curl_url_cleanup", curl.urlCleanup, error) &&
            resolve(library, name, "curl_url_set", curl.urlSet, error) &&
            resolve(library, name, "curl_url_get", curl.urlGet, error) &&
            resolve(library, name, "curl_url_strerror", curl.urlStrerror, error) &&
            resolve(library, name, "curl_free", curl.curlFree, error);
  if (!ok) {
    dlclose(library);
    return Fail(error);
  }
  // Never closed: handles, shares and libcurl's own global state live until
  // the process ends.
  return curl;
}

#ifdef BREVCTL_LINK_CURL
// The release build links libcurl in, so that the one file runs on hosts
// without it (or with an older one); the table points at the linked
// functions.
CurlLibrary LinkedCurlLibrary() {
  CurlLibrary curl;
  curl.globalInit = &curl_global_init;
  curl.easyInit = &curl_easy_init;
  curl.easyCleanup = &curl_easy_cleanup;
  curl.easyReset = &curl_easy_reset;
  curl.easyPerform = &curl_easy_perform;
  curl.easyStrerror = &curl_easy_strerror;
  curl.easySetopt = &curl_easy_setopt;
  curl.easyGetinfo = &curl_easy_getinfo;
  curl.slistAppend = &curl_slist_append;
  curl.slistFreeAll = &curl_slist_free_all;
  curl.shareInit = &curl_share_init;
  curl.shareCleanup = &curl_share_cleanup;
  curl.shareSetopt = &curl_share_setopt;
  curl.urlNew = &curl_url;
  curl.urlCleanup = &curl_url_cleanup;
  curl.urlSet = &curl_url_set;
  curl.urlGet = &curl_url_get;
  curl.urlStrerror = &curl_url_strerror;
  curl.curlFree = &curl_free;
  return curl;
}
#endif

Result<const CurlLibrary*> LoadCurl() {
  // A function-local static is initialised exactly once even when several
  // threads (the preflight probes) arrive together; the others wait, so
  // curl_global_init has returned before any of them uses libcurl.
  static const Result<CurlLibrary> loaded = []() -> Result<CurlLibrary> {
#ifdef BREVCTL_LINK_CURL
    CurlLibrary curl = LinkedCurlLibrary();
#else
    CurlLibrary curl = BREV_TRY(OpenCurlLibrary(kCurlLibraryName));
#endif
    CURLcode code = curl.globalInit(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      return Fail(std::string("HTTP requests need libcurl, which failed to initialise: ") +
                  curl.easyStrerror(code));
    }
    return curl;
  }();
  if (!loaded) return Fail(loaded.error());
  return &*loaded;
}

}  // namespace brev
