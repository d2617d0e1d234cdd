#include "common/secure_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace brev {
namespace {

TEST(GuardedText, CopiesAreGuardedAndIndependentMovesKeepTheAllocation) {
  const std::size_t before = LiveGuardedAllocations();
  GuardedText original("s3cret");
  GuardedText empty;
  EXPECT_EQ(LiveGuardedAllocations(), before + 1);  // an empty text holds none

  GuardedText copy(original);
  EXPECT_EQ(LiveGuardedAllocations(), before + 2);
  EXPECT_NE(copy.view().data(), original.view().data());
  copy = "other";
  EXPECT_EQ(original, "s3cret");
  EXPECT_EQ(copy, "other");
  EXPECT_EQ(LiveGuardedAllocations(), before + 2);  // the replaced text was released

  const char* where = original.view().data();
  GuardedText moved(std::move(original));
  EXPECT_EQ(moved.view().data(), where);
  EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move): moved-from state is the point
  EXPECT_EQ(LiveGuardedAllocations(), before + 2);

  copy = moved;  // copy-assigning releases the old one and allocates anew
  EXPECT_EQ(copy, moved);
  EXPECT_NE(copy.view().data(), moved.view().data());
  EXPECT_EQ(LiveGuardedAllocations(), before + 2);

  copy = copy.view();  // assigning its own text keeps it
  EXPECT_EQ(copy, "s3cret");
  copy = "";
  EXPECT_EQ(copy, empty);
  EXPECT_EQ(LiveGuardedAllocations(), before + 1);
}

// An upstream allocator that remembers whether each block it got back held
// only zeros. Blocks start as zeros, so bytes the owner never used count
// as clean.
template <class T>
struct CheckingAllocator {
  using value_type = T;
  static inline std::vector<bool> returnedClean;
  CheckingAllocator() = default;
  template <class U>
  CheckingAllocator(const CheckingAllocator<U>&) {}  // NOLINT: rebinding converts
  T* allocate(std::size_t n) {
    T* p = std::allocator<T>().allocate(n);
    std::fill_n(reinterpret_cast<char*>(p), n * sizeof(T), '\0');
    return p;
  }
  void deallocate(T* p, std::size_t n) {
    const char* bytes = reinterpret_cast<const char*>(p);
    CheckingAllocator<char>::returnedClean.push_back(
        std::all_of(bytes, bytes + n * sizeof(T), [](char c) { return c == '\0'; }));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const CheckingAllocator<U>&) const {
    return true;
  }
};

using Returned = CheckingAllocator<char>;

TEST(ZeroingAllocator, ZeroesEveryBlockItGivesBack) {
  Returned::returnedClean.clear();
  {
    std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char, CheckingAllocator<char>>>
        text;
    for (int i = 0; i < 100; ++i) text += "secret-";  // outgrows several buffers
  }
  ASSERT_GE(Returned::returnedClean.size(), 3u);
  for (bool clean : Returned::returnedClean) EXPECT_TRUE(clean);

  // The checker itself does see a dirty block.
  Returned::returnedClean.clear();
  { std::basic_string<char, std::char_traits<char>, CheckingAllocator<char>> plain(100, 'x'); }
  ASSERT_EQ(Returned::returnedClean.size(), 1u);
  EXPECT_FALSE(Returned::returnedClean[0]);
}

TEST(AppendWiping, GrowsAsAppendDoesAndZeroesEachOutgrownBuffer) {
  using Checked = std::basic_string<char, std::char_traits<char>, CheckingAllocator<char>>;
  struct Case {
    const char* name;
    std::size_t initialCapacity;
    std::size_t chunk;
  } cases[] = {
      {"from the inline buffer, byte by byte", 0, 1},
      {"small reserve, odd pieces", 20, 7},
      {"a piece larger than twice the buffer", 20, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Returned::returnedClean.clear();
    std::string expected;
    {
      Checked text;
      text.reserve(c.initialCapacity);
      for (int i = 0; expected.size() < 500; ++i) {
        std::string piece(c.chunk, static_cast<char>('a' + i % 26));
        AppendWiping(text, piece);
        expected += piece;
      }
      EXPECT_EQ(std::string(text.data(), text.size()), expected);
      ASSERT_FALSE(Returned::returnedClean.empty());  // it did grow
      for (bool clean : Returned::returnedClean) EXPECT_TRUE(clean);
      std::fill(text.begin(), text.end(), '\0');  // the live one is the caller's to wipe
    }
  }
}

}  // namespace
}  // namespace brev
