/*
 * Checks the id that machine_id_from derives: the lowercase hex SHA-256 of a fixed label followed
 * by the trimmed system id. With no system id, the text kept in a fallback file is hashed instead,
 * and that text is created on first use. The tests keep their files under a TempDir, so a fallback
 * starts out absent.
 */
#include "daemon/net/machineid.h"

#include <gtest/gtest.h>

#include "daemon/release/release.h"
#include "testutil.h"

namespace qiv::machineid {
namespace {

using qiv::testing::read_file;
using qiv::testing::TempDir;
using qiv::testing::write_file;

bool is_id(const std::string& s) { return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos; }

TEST(MachineId, FromTheSystemIdTrimmedAndWithoutAFallbackFile) {
  TempDir dir;
  auto fallback = dir.path() / "identity" / "machine-id";
  auto a = machine_id_from("abc123", fallback);
  auto b = machine_id_from("  abc123 \n", fallback);
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(is_id(*a));
  EXPECT_EQ(*a, release::sha256_hex(std::string(kLabel) + "abc123"));
  EXPECT_FALSE(std::filesystem::exists(fallback));
  write_file(dir.path() / "etc-machine-id", "  0123abcd\n");
  EXPECT_EQ(read_machine_guid_at(dir.path() / "etc-machine-id"), "0123abcd");
  // White space alone counts as no id, not as an empty one.
  write_file(dir.path() / "empty", " \n");
  EXPECT_FALSE(read_machine_guid_at(dir.path() / "empty"));
}

TEST(MachineId, FallbackIsMintedOnceAndHashed) {
  TempDir dir;
  auto fallback = dir.path() / "identity" / "machine-id";
  auto first = machine_id_from(std::nullopt, fallback);
  ASSERT_TRUE(first);
  std::string stored = read_file(fallback);
  EXPECT_TRUE(is_id(stored));  // 64 hex characters, no line ending
  EXPECT_NE(*first, stored);   // the id is the hash, not the stored text
  EXPECT_EQ(machine_id_from(std::nullopt, fallback), first);

  write_file(fallback, "   " + stored + "  \n");
  EXPECT_EQ(machine_id_from(std::nullopt, fallback), first);
  // An empty file holds no identity, so new text is minted and the id changes.
  write_file(fallback, "");
  auto fresh = machine_id_from(std::nullopt, fallback);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, first);
}

TEST(MachineId, NoneWhenTheFallbackCannotBeWritten) {
  TempDir dir;
  // A plain file at the directory's path keeps the directory from being made, so nothing can be
  // stored and no id is given.
  write_file(dir.path() / "identity", "a file where the directory belongs");
  EXPECT_FALSE(machine_id_from(std::nullopt, dir.path() / "identity" / "machine-id"));
}

}  // namespace
}  // namespace qiv::machineid
