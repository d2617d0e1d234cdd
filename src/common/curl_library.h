#pragma once

#include <curl/curl.h>

#include <type_traits>

#include "common/error.h"

namespace brev {

// Which value types libcurl reads for an option, info item or share option
// of each kind (the number in its name's range, as curl.h encodes it).
namespace curl_types {

template <class T>
constexpr bool isObjectPointer() {
  return std::is_null_pointer_v<T> ||
         (std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>);
}

template <class T>
constexpr bool isFunctionPointer() {
  return std::is_null_pointer_v<T> ||
         (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>);
}

template <class T>
constexpr bool optionTakes(CURLoption option) {
  switch (option / 10000 * 10000) {
    case CURLOPTTYPE_LONG: return std::is_same_v<T, long>;
    case CURLOPTTYPE_OBJECTPOINT: return isObjectPointer<T>();
    case CURLOPTTYPE_FUNCTIONPOINT: return isFunctionPointer<T>();
    case CURLOPTTYPE_OFF_T: return std::is_same_v<T, curl_off_t>;
    case CURLOPTTYPE_BLOB:
      return std::is_same_v<T, curl_blob*> || std::is_same_v<T, const curl_blob*>;
    default: return false;
  }
}

template <class T>
constexpr bool infoGives(CURLINFO info) {
  switch (info & CURLINFO_TYPEMASK) {
    case CURLINFO_STRING: return std::is_same_v<T, char*> || std::is_same_v<T, const char*>;
    case CURLINFO_LONG: return std::is_same_v<T, long>;
    case CURLINFO_DOUBLE: return std::is_same_v<T, double>;
    case CURLINFO_PTR: return std::is_pointer_v<T>;
    case CURLINFO_SOCKET: return std::is_same_v<T, curl_socket_t>;
    case CURLINFO_OFF_T: return std::is_same_v<T, curl_off_t>;
    default: return false;
  }
}

template <class T>
constexpr bool shareOptionTakes(CURLSHoption option) {
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE: return std::is_same_v<T, curl_lock_data>;
    case CURLSHOPT_LOCKFUNC: return std::is_same_v<T, curl_lock_function>;
    case CURLSHOPT_UNLOCKFUNC: return std::is_same_v<T, curl_unlock_function>;
    case CURLSHOPT_USERDATA: return isObjectPointer<T>();
    default: return false;
  }
}

}  // namespace curl_types

// libcurl's functions. The release build links libcurl in
// (BREVCTL_LINK_CURL); otherwise they are resolved from the shared library
// when the first HTTP request of a run needs them rather than linked: libcurl and the libraries
// it pulls in (TLS, Kerberos, LDAP, SSH, ...) would otherwise be mapped by
// every command at start-up, `version` included.
//
// Only curl's header is used at build time (types and constants). Options
// and info items are template arguments so that the value's type is checked
// against the option's kind at compile time, as curl's own type checker
// does for C (which C++ does not get): a `long` option takes a `long`, not
// an `int` or an enum, an off_t option a `curl_off_t`, a callback option a
// function pointer, a blob option a `curl_blob*`.
class CurlLibrary {
 public:
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_easy_init) easyInit = nullptr;
  decltype(&curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&curl_easy_reset) easyReset = nullptr;
  decltype(&curl_easy_perform) easyPerform = nullptr;
  decltype(&curl_easy_strerror) easyStrerror = nullptr;
  decltype(&curl_slist_append) slistAppend = nullptr;
  decltype(&curl_slist_free_all) slistFreeAll = nullptr;
  decltype(&curl_share_init) shareInit = nullptr;
  decltype(&curl_share_cleanup) shareCleanup = nullptr;
  decltype(&curl_url) urlNew = nullptr;
  decltype(&curl_url_cleanup) urlCleanup = nullptr;
  decltype(&curl_url_set) urlSet = nullptr;
  decltype(&curl_url_get) urlGet = nullptr;
  decltype(&curl_url_strerror) urlStrerror = nullptr;
  decltype(&curl_free) curlFree = nullptr;
  // The variadic entry points; call them through SetOpt, GetInfo and
  // ShareSetOpt, which check the value's type.
  decltype(&curl_easy_setopt) easySetopt = nullptr;
  decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&curl_share_setopt) shareSetopt = nullptr;

  // curl_easy_setopt(handle, Option, value).
  template <CURLoption Option, class T>
  requires(curl_types::optionTakes<T>(Option)) CURLcode SetOpt(CURL* handle, T value)
  const { return easySetopt(handle, Option, value); }

  // curl_easy_getinfo(handle, Info, out).
  template <CURLINFO Info, class T>
  requires(curl_types::infoGives<T>(Info)) CURLcode GetInfo(CURL* handle, T* out)
  const { return easyGetinfo(handle, Info, out); }

  // curl_share_setopt(share, Option, value).
  template <CURLSHoption Option, class T>
  requires(curl_types::shareOptionTakes<T>(Option)) CURLSHcode ShareSetOpt(CURLSH* share, T value)
  const { return shareSetopt(share, Option, value); }
};

// The shared library's name, as the libcurl4 package installs it.
inline constexpr const char* kCurlLibraryName = "libcurl.so.4";

// Opens `name` and resolves every function of CurlLibrary from it, without
// initialising libcurl. On failure nothing stays loaded and the error says
// which library or function failed, the loader's reason, and what to
// install. LoadCurl is what the program uses; this is its first step.
Result<CurlLibrary> OpenCurlLibrary(const char* name);

#ifdef BREVCTL_LINK_CURL
// The table of the libcurl linked into this program (the release build).
CurlLibrary LinkedCurlLibrary();
#endif

// libcurl, loaded on the first call and initialised once (curl_global_init)
// before any caller gets it, so threads may use it from then on; later calls
// return the same table, or the same error. Safe to call from any thread.
Result<const CurlLibrary*> LoadCurl();

}  // namespace brev
