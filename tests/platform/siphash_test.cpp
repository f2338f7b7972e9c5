#include "platform/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace qiv::siphash {
namespace {

std::string counting(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

constexpr uint64_t k0 = 0x0706050403020100ull;
constexpr uint64_t k1 = 0x0f0e0d0c0b0a0908ull;

TEST(SipHash, ReferenceVectors) {
  // The published vectors of both variants: key 00..0f, message 00..(n-1).
  EXPECT_EQ(sip24(k0, k1, counting(0)), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(sip24(k0, k1, counting(15)), 0xa129ca6149be45e5ull);
  EXPECT_EQ(sip24(k0, k1, counting(63)), 0x958a324ceb064572ull);
  EXPECT_EQ(sip13(k0, k1, counting(0)), 0xabac0158050fc4dcull);
  EXPECT_EQ(sip13(0, 0, ""), 0xd1fba762150c532cull);
}

TEST(SipHash, IncrementalWritesJoin) {
  Hasher h(k0, k1, 1, 3);
  std::string m = counting(40);
  h.write(m.substr(0, 3));
  h.write(m.substr(3, 17));
  h.write(m.substr(20));
  EXPECT_EQ(h.finish(), sip13(k0, k1, m));
}

TEST(PathHash, SameDirectorySameHash) {
  EXPECT_EQ(path_hash("/home/a/qiv"), path_hash("/home/a/qiv/"));
  EXPECT_EQ(path_hash("/home/a/qiv"), path_hash("/home//a///qiv"));
  EXPECT_EQ(path_hash("/home/a/qiv"), path_hash("/home/./a/qiv/."));
  EXPECT_NE(path_hash("/home/a/qiv"), path_hash("/home/a/Qiv"));
  EXPECT_NE(path_hash("/home/a/qiv"), path_hash("qiv"));
  // Runs that join to the same bytes but are cut differently.
  EXPECT_NE(path_hash("/ab/c"), path_hash("/a/bc"));
  // ".." is an ordinary step, and a backslash an ordinary byte.
  EXPECT_NE(path_hash("/a/../b"), path_hash("/b"));
  EXPECT_NE(path_hash("/a\\b"), path_hash("/a/b"));
}

}  // namespace
}  // namespace qiv::siphash
