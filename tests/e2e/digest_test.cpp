// A live agent's digest through the real binary: an adapter whose [digest] extractor is a
// small shell script, registered on a temporary home root and proved with
// `qiv adapter digest-proof` against its session log or a sample.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace qiv::testing {
namespace {

namespace fs = std::filesystem;

// Reads a transcript of "U text", "A text" and "T name arg" lines on standard input and
// prints one contract record per line; any other line passes through as it is.
constexpr std::string_view kExtractor = R"(while IFS= read -r line; do
  body=${line#? }
  case "$line" in
    "U "*) printf '{"role":"input","text":"%s"}\n' "$body" ;;
    "A "*) printf '{"role":"agent","text":"%s"}\n\n' "$body" ;;
    "T "*) printf '{"role":"tool","tool":{"name":"%s","arg":"%s"}}   \n' "${body%% *}" "${body#* }" ;;
    "X "*) echo "$body" >&2; exit 3 ;;
    *) printf '%s\n' "$line" ;;
  esac
done
)";

class Digest : public ::testing::Test {
 protected:
  TempHome home;
  TempDir work;

  void SetUp() override {
    const fs::path src = work.path() / "adapter";
    fs::create_directories(src);
    fs::create_directories(work.path() / "logs");
    write_file(work.path() / "extract.sh", kExtractor);
    write_file(src / "manifest.toml",
               "[adapter]\nname = \"live\"\nkind = \"harness\"\nversion = \"1\"\nmin_qiv_core_version = \"0\"\n"
               "[digest]\nsource = \"" + (work.path() / "logs" / "{session_id}.log").string() + "\"\n"
               "extractor = \"sh " + (work.path() / "extract.sh").string() + "\"\n");
    auto add = q({"adapter", "add", src.string()});
    ASSERT_EQ(add.exit_code, 0) << add.err;
  }
  RunResult q(const std::vector<std::string>& args) const { return home.run_qiv(args, no_color()); }
  fs::path log(const std::string& name) const { return work.path() / "logs" / name; }
};

TEST_F(Digest, TheSessionLogBecomesContractRecords) {
  write_file(log("sess-1.log"), "U build it\nA on it\nT Bash make -j3\nA done\n");
  auto r = q({"adapter", "digest-proof", "live", "--session", "sess-1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "DIGEST_PROOF_OK:live\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(Digest, ASampleStandsInForTheSessionLog) {
  write_file(log("proof-session.log"), "not a record\n");
  write_file(work.path() / "sample.log", "U hello\n");
  auto r = q({"adapter", "digest-proof", "live", "--sample", (work.path() / "sample.log").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "DIGEST_PROOF_OK:live\n");
}

TEST_F(Digest, LinesOutsideTheContractAreShownWithTheirReason) {
  write_file(log("proof-session.log"), "U hi\nnot json\nT lonely\n");
  auto r = q({"adapter", "digest-proof", "live"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "DIGEST_PROOF_DROPS:live: 1 line(s) did not match the contract\n");
  EXPECT_TRUE(r.out.starts_with("line 2: not a valid contract record: ")) << r.out;
  EXPECT_TRUE(r.out.ends_with(": not json\n")) << r.out;
}

TEST_F(Digest, EmptyAndFailedExtractionsAreRefused) {
  struct Case {
    std::string log;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {"", "DIGEST_PROOF_EMPTY:live: extractor produced no contract records (a silent-empty digest)\n"},
           {"U fine\nX boom\n", "DIGEST_PROOF_EXTRACT_FAIL:live: digest extractor exited Some(3): boom\n"},
       }) {
    write_file(log("proof-session.log"), c.log);
    auto r = q({"adapter", "digest-proof", "live"});
    EXPECT_EQ(r.exit_code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  auto missing = q({"adapter", "digest-proof", "live", "--session", "never"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(missing.err.starts_with("DIGEST_PROOF_EXTRACT_FAIL:live: reading the digest source failed: "))
      << missing.err;
  const fs::path plain = work.path() / "plain";
  fs::create_directories(plain);
  write_file(plain / "manifest.toml",
             "[adapter]\nname = \"plain\"\nkind = \"harness\"\nversion = \"1\"\nmin_qiv_core_version = \"0\"\n");
  ASSERT_EQ(q({"adapter", "add", plain.string()}).exit_code, 0);
  auto none = q({"adapter", "digest-proof", "plain"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "DIGEST_PROOF_NO_DIGEST:plain: the adapter declares no [digest] table\n");
  auto unknown = q({"adapter", "digest-proof", "ghost"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_TRUE(unknown.err.starts_with("DIGEST_PROOF_FAIL:ghost: ")) << unknown.err;
}

}  // namespace
}  // namespace qiv::testing
