// The staged-update directory's readers.
#include <gtest/gtest.h>

#include "daemon/release/staged_update.h"
#include "platform/json.h"
#include "testutil.h"

namespace qiv::staged_update {
namespace {

namespace fs = std::filesystem;
using qiv::testing::write_file;

// The metadata goes in as a string value, not as a nested object, so a reader parses twice: first
// this outer record, then the text held in metadata_json.
std::string release_json(const std::string& metadata) {
  Json v = Json::object();
  v["metadata_json"] = metadata;
  v["signature_hex"] = std::string(128, '0');
  return json_compact_lossy(v);
}

// One artifact described at the top level makes this a single release; kSet below lists its
// artifacts by platform name instead, and load tells the two kinds apart.
const std::string kSingle =
    R"({"version":7,"channel":"stable","expires_at_ms":1,"key_id":"k","artifact_sha256":"00","brain_ipc_version":1,"broker_resource_abi":1})";
// The space in "x86_64 win" makes that platform's file name differ from its key in this record.
const std::string kSet =
    R"({"version":7,"channel":"stable","expires_at_ms":1,"key_id":"k","artifacts":{"x86_64 win":{"artifact_sha256":"00","brain_ipc_version":1,"broker_resource_abi":1},"arm64-linux":{"artifact_sha256":"00","brain_ipc_version":1,"broker_resource_abi":1}}})";

TEST(StagedUpdate, PlatformNamesBecomeFileSafe) {
  EXPECT_EQ(platform_file_stem("x86_64 win"), "x86_64_win");
  EXPECT_EQ(platform_file_stem("a/b\\c"), "a_b_c");
  // The accented letter is two bytes in UTF-8 but gives one underscore, so replacement works by
  // character and not by byte.
  EXPECT_EQ(platform_file_stem("é-1.2"), "_-1.2");
  // An empty platform name is not refused: it gives an empty stem before ".bin".
  EXPECT_EQ(artifact_path("/d", ""), fs::path("/d/artifacts/.bin"));
}

TEST(StagedUpdate, ASingleReleaseIsCompleteWithItsArtifact) {
  qiv::testing::TempDir dir;
  EXPECT_FALSE(load(dir.path()));
  write_file(release_path(dir.path()), release_json(kSingle));
  // The release record alone does not count; load succeeds only once the artifact file is there
  // too.
  EXPECT_FALSE(load(dir.path()));
  write_file(single_artifact_path(dir.path()), "bin");
  auto s = load(dir.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind, Kind::Single);
  EXPECT_EQ(staged_version(dir.path()), 7u);
  // An offer needs a staged version above the running one, so 7 is offered to 6 but not to 7, and
  // the channel name must match in case.
  EXPECT_TRUE(offer_for(*s, 6, "stable"));
  EXPECT_FALSE(offer_for(*s, 7, "stable"));
  EXPECT_FALSE(offer_for(*s, 6, "Stable"));
  // A single release has one artifact for every platform, so the name asked for does not matter.
  EXPECT_EQ(*read_artifact(dir.path(), "anything"), "bin");
}

TEST(StagedUpdate, AnUpdateSetNeedsOnePlatformsFile) {
  qiv::testing::TempDir dir;
  write_file(release_path(dir.path()), release_json(kSet));
  EXPECT_FALSE(load(dir.path()));
  fs::create_directories(dir.path() / "artifacts");
  // One listed platform's file is enough to complete the set. Asking for arm64-linux still fails
  // below, because that file was not staged.
  write_file(artifact_path(dir.path(), "x86_64 win"), "w");
  auto s = load(dir.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind, Kind::Set);
  EXPECT_EQ(*read_artifact(dir.path(), "x86_64 win"), "w");
  EXPECT_FALSE(read_artifact(dir.path(), "arm64-linux"));
  EXPECT_FALSE(read_single_artifact(dir.path()));
}

TEST(StagedUpdate, NothingCompleteReadsAsNoStagedUpdate) {
  qiv::testing::TempDir dir;
  auto r = read_artifact(dir.path(), "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no complete staged update");
}

TEST(StagedUpdate, StatusFilesReadOnlyTheirTypedFields) {
  qiv::testing::TempDir dir;
  // A file that is absent, a version given as a string and a negative number all read as no
  // version, not as an error or a converted value.
  EXPECT_EQ(applied_version(dir.path()), std::nullopt);
  write_file(applied_path(dir.path()), R"({"version":"3"})");
  EXPECT_EQ(applied_version(dir.path()), std::nullopt);
  write_file(applied_path(dir.path()), R"({"version":3})");
  EXPECT_EQ(applied_version(dir.path()), 3u);
  write_file(applied_path(dir.path()), R"({"version":-3})");
  EXPECT_EQ(applied_version(dir.path()), std::nullopt);
  write_file(last_outcome_path(dir.path()), R"({"outcome":"applied"})");
  EXPECT_EQ(last_outcome(dir.path()), "applied");
  write_file(last_outcome_path(dir.path()), "not json");
  EXPECT_EQ(last_outcome(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace qiv::staged_update
