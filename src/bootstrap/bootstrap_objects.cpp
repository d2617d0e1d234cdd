/*
 * Turns the cloud's JSON array into an editable tree and back into bytes. Decoding checks the
 * shape of each object first, so the edits can look up a target by kind and name without meeting a
 * malformed one. BootstrapObjects owns the decoded tree and zeroes its string values before the
 * tree is released or replaced. Encoding either goes through the library's own dump or streams
 * through GuardedBuffer, which keeps the growing text in guarded memory. Library exceptions from
 * parsing and encoding are caught here and become Result errors.
 */
#include "bootstrap/bootstrap_objects.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <streambuf>

#include <fmt/format.h>

#include "common/secure_memory.h"
#include "common/strings.h"

namespace brev {

namespace {

// nlohmann prefixes its texts with "[json.exception.parse_error.101] ";
// the operator needs only the reason.
std::string jsonReason(const std::exception& e) {
  // The view points into the exception's own text, so the result is copied out before `e` goes
  // away. A text without the prefix, or without a closing "] ", is returned whole.
  std::string_view text = e.what();
  if (HasPrefix(text, "[json.exception.")) {
    size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// Runs on objects already found malformed, so it tests each level before reading it and falls back
// to the position alone. `index` counts from zero.
std::string describe(const BootstrapJson& object, size_t index) {
  auto metadata = object.find("metadata");
  if (metadata != object.end() && metadata->is_object()) {
    auto name = metadata->find("name");
    if (name != metadata->end() && name->is_string()) {
      return fmt::format("bootstrap object {} ({})", index,
                         Quote(name->get_ref<const std::string&>()));
    }
  }
  return fmt::format("bootstrap object {}", index);
}

// `kind` must be given in lower case, because only the object's side is lowered before the
// comparison. The type tests come before each get_ref, which throws on a value of another type.
bool isTarget(const BootstrapJson& object, std::string_view kind, std::string_view name) {
  if (!object.is_object()) return false;
  auto k = object.find("kind");
  if (k == object.end() || !k->is_string() || ToLower(k->get_ref<const std::string&>()) != kind) {
    return false;
  }
  auto metadata = object.find("metadata");
  if (metadata == object.end() || !metadata->is_object()) return false;
  auto n = metadata->find("name");
  return n != metadata->end() && n->is_string() && n->get_ref<const std::string&>() == name;
}

// An output buffer in guarded memory that grows by moving into a larger
// guarded allocation (the old one is zeroed when released).
class GuardedBuffer : public std::streambuf {
 public:
  // The put area spans the whole allocation, so pptr() - pbase() is the number of bytes written so
  // far.
  GuardedBuffer() : bytes_(4096) { setp(begin(), begin() + bytes_.size()); }

  // Copies the written bytes into a block of exactly that size. used() reads the put pointers, so
  // they are reset only after the copy.
  SecureBytes Take() {
    SecureBytes out(used());
    if (used() != 0) std::memcpy(out.data(), bytes_.data(), used());
    bytes_ = SecureBytes();
    setp(nullptr, nullptr);
    return out;
  }
  // Valid only until the next write or Take(), since growing moves the bytes elsewhere.
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), used()}; }

 protected:
  int_type overflow(int_type c) override {
    // An eof argument carries no character to store; not_eof reports success.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    grow(1);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    size_t count = static_cast<size_t>(n);
    // Grows once for the whole chunk instead of once per character through overflow().
    if (static_cast<size_t>(epptr() - pptr()) < count) grow(count);
    std::memcpy(pptr(), s, count);
    pbump(static_cast<int>(n));
    return n;
  }

 private:
  char* begin() { return reinterpret_cast<char*>(bytes_.data()); }
  size_t used() const { return static_cast<size_t>(pptr() - pbase()); }
  void grow(size_t more) {
    size_t size = used();
    // Doubling keeps the number of moves low; the second term covers a chunk larger than that.
    // With 4096 bytes, 4000 of them used and 5000 more to come, the new size is max(8192, 9000) =
    // 9000.
    SecureBytes bigger(std::max(bytes_.size() * 2, size + more));
    if (size != 0) std::memcpy(bigger.data(), bytes_.data(), size);
    bytes_ = std::move(bigger);
    setp(begin(), begin() + bytes_.size());
    // setp() puts the write position back to the start, so it is advanced over the bytes carried
    // along.
    pbump(static_cast<int>(size));
  }

  SecureBytes bytes_;
};

Result<void> encodeInto(const BootstrapJson& value, GuardedBuffer& buffer) {
  std::ostream out(&buffer);
  try {
    out << value;
  } catch (const BootstrapJson::exception& e) {
    // The library throws on text that is not valid UTF-8. The buffer may then hold a partial text,
    // which callers discard by returning the error.
    return Failf("failed to encode bootstrap objects: {}", jsonReason(e));
  }
  return {};
}

}  // namespace

Result<SecureBytes> EncodeToSecureBytes(const BootstrapJson& value) {
  GuardedBuffer buffer;
  BREV_CHECK(encodeInto(value, buffer));
  return buffer.Take();
}

Result<std::string> EncodeSecretBearingObjects(const BootstrapJson& list) {
  GuardedBuffer buffer;
  BREV_CHECK(encodeInto(list, buffer));
  // Copies from view() rather than Take(), which would make a second guarded block first.
  return std::string(buffer.view());
}

Result<BootstrapJson> DecodeBootstrapObjects(const std::string& objects) {
  BootstrapJson list;
  try {
    list = BootstrapJson::parse(objects);
  } catch (const BootstrapJson::exception& e) {
    return Failf("failed to decode bootstrap objects: {}", jsonReason(e));
  }
  if (!list.is_array()) return Fail("failed to decode bootstrap objects: not a JSON array");
  // Elements that are not objects pass through: object creation skips them.
  // An object that is one but has a broken shape would otherwise make an
  // edit miss its target without a word.
  for (size_t i = 0; i < list.size(); ++i) {
    const BootstrapJson& object = list[i];
    if (!object.is_object()) continue;
    auto kind = object.find("kind");
    // An object with no "kind" at all is rejected too.
    if (kind == object.end() || !kind->is_string()) {
      return Failf("{} is malformed: \"kind\" is not a string", describe(object, i));
    }
    auto metadata = object.find("metadata");
    // Missing "metadata" is accepted, but an explicit null is present and not a mapping, so it
    // fails the next check.
    if (metadata == object.end()) continue;
    if (!metadata->is_object()) {
      return Failf("{} is malformed: \"metadata\" is not a mapping", describe(object, i));
    }
    auto name = metadata->find("name");
    if (name != metadata->end() && !name->is_string()) {
      return Failf("{} is malformed: \"metadata\".\"name\" is not a string", describe(object, i));
    }
  }
  return list;
}

Result<std::string> EncodeBootstrapObjects(const BootstrapJson& list) {
  try {
    return list.dump();
  } catch (const BootstrapJson::exception& e) {
    return Failf("failed to encode bootstrap objects: {}", jsonReason(e));
  }
}

bool isTargetConfigMap(const BootstrapJson& object, std::string_view name) {
  return isTarget(object, "configmap", name);
}

bool isTargetDeployment(const BootstrapJson& object, std::string_view name) {
  return isTarget(object, "deployment", name);
}

BootstrapJson NewConfigMap(std::string_view name, std::string_view ns,
                           const std::vector<std::pair<std::string, std::string>>& data) {
  // Starts as an explicit object so that empty `data` gives {} and not null. A repeated key keeps
  // its first position and takes the last value.
  BootstrapJson entries = BootstrapJson::object();
  for (const auto& [key, value] : data) entries[key] = value;
  return BootstrapJson{{"apiVersion", "v1"},
                       {"kind", "ConfigMap"},
                       {"metadata", {{"name", name}, {"namespace", ns}}},
                       {"data", std::move(entries)}};
}

void InsertBeforeLast(BootstrapJson& list, std::vector<BootstrapJson> newObjects) {
  auto& items = list.get_ref<BootstrapJson::array_t&>();
  // With [a, b, z], inserting x and y gives [a, b, x, y, z]. The empty case is separate because
  // end() - 1 does not exist there. The insertion may move the array's storage, so references to
  // elements taken earlier must not be used afterwards.
  auto at = items.empty() ? items.end() : items.end() - 1;
  items.insert(at, std::make_move_iterator(newObjects.begin()),
               std::make_move_iterator(newObjects.end()));
}

Result<std::string> addConfigMapIntoBootstrapObjects(BootstrapJson& list, BootstrapJson configMap) {
  std::vector<BootstrapJson> one;
  one.push_back(std::move(configMap));
  InsertBeforeLast(list, std::move(one));
  return EncodeBootstrapObjects(list);
}

void ZeroJsonStrings(BootstrapJson& value) {
  if (value.is_string()) {
    SecureZero(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    // Iterating a mapping yields its values, so its keys are not overwritten. Numbers, booleans
    // and null are left alone.
    for (auto& item : value) ZeroJsonStrings(item);
  }
}

Result<BootstrapObjects> BootstrapObjects::Decode(const std::string& text) {
  BootstrapObjects objects;
  objects.list_ = BREV_TRY(DecodeBootstrapObjects(text));
  return objects;
}

BootstrapObjects::~BootstrapObjects() { ZeroJsonStrings(list_); }

BootstrapObjects::BootstrapObjects(BootstrapObjects&& other) noexcept
    : list_(std::move(other.list_)) {
  // A moved-from JSON value is null; resetting it to an empty array keeps items() an array, which
  // InsertBeforeLast relies on.
  other.list_ = BootstrapJson::array();
}

BootstrapObjects& BootstrapObjects::operator=(BootstrapObjects&& other) noexcept {
  if (this != &other) {
    // The old strings must be wiped before the assignment releases them. Without the
    // self-assignment test this would wipe the very tree being kept.
    ZeroJsonStrings(list_);
    list_ = std::move(other.list_);
    other.list_ = BootstrapJson::array();
  }
  return *this;
}

Result<SecureBytes> BootstrapObjects::Encode() const { return EncodeToSecureBytes(list_); }

Result<std::string> EditEncoded(const std::string& objects, const BootstrapEdit& edit) {
  BootstrapObjects decoded = BREV_TRY(BootstrapObjects::Decode(objects));
  // A failed edit returns here, so half-edited objects are never encoded.
  BREV_CHECK(edit(decoded));
  return EncodeBootstrapObjects(decoded.items());
}

Result<std::size_t> CountBootstrapObjects(const BootstrapObjects& objects) {
  const BootstrapJson& list = objects.items();
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Decoding lets elements that are not objects through, so they are caught here. [{"kind":"A"},
    // null] counts as 2, while a number in second place fails as element 1.
    if (!list[i].is_object() && !list[i].is_null()) {
      return Failf("failed to decode bootstrap objects: element {} is not an object", i);
    }
  }
  return list.size();
}

}  // namespace brev
