// Adapter sources: the staging names and release addresses, the tar entry check, and the
// extraction of a real tar archive into a registrable root.
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/http.h"
#include "qiv/adapter/adapter_sources.h"
#include "qiv/adapter/tar_check.h"
#include "runtime/registry.h"
#include "testutil.h"

namespace qiv::cli {
namespace {

namespace fs = std::filesystem;
using qiv::testing::TempDir;

// Either separator becomes '-' in the slug, so "Owner/repo" and "Owner\repo" share the name
// "Owner-repo", which is a single path component and creates no nested directory.
TEST(AdapterSources, SlugsAndAddresses) {
  EXPECT_EQ(repo_slug("Owner/repo"), "Owner-repo");
  EXPECT_EQ(repo_slug("Owner\\repo"), "Owner-repo");
  const std::string o = "https://host.example";
  EXPECT_EQ(clone_url(o, "Owner/repo"), "https://host.example/Owner/repo.git");
  // Without a tag the address goes through releases/latest/download/. With one it goes through
  // releases/download/<tag>/, so the tag is not simply put in the place of "latest".
  EXPECT_EQ(release_asset_url(o, "Owner/repo", std::nullopt, "update-set.json"),
            "https://host.example/Owner/repo/releases/latest/download/update-set.json");
  EXPECT_EQ(release_asset_url(o, "Owner/repo", "v0.3.2", "update-set.json"),
            "https://host.example/Owner/repo/releases/download/v0.3.2/update-set.json");
  EXPECT_TRUE(release_asset_url(o, "o/r", std::nullopt, "qiv-x86_64-linux")
                  .ends_with("/releases/latest/download/qiv-x86_64-linux"));
  EXPECT_TRUE(release_asset_url(o, "o/r", "v0.3.2", "qiv-x86_64-windows.exe")
                  .ends_with("/releases/download/v0.3.2/qiv-x86_64-windows.exe"));
  EXPECT_EQ(release_download_base(o, "o/r", "0.1"), "https://host.example/o/r/releases/download/0.1");

  // repo_error answers nullopt for an acceptable name, and "x" shows that the slash is not
  // required. The refused names are empty, are dot names, or hold a space, newline, '#' or '%',
  // which would change how the address or path is read.
  for (const char* ok : {"Owner/repo", "a.b/c-d_e", "x"}) EXPECT_EQ(repo_error(ok), std::nullopt) << ok;
  for (const char* bad : {"", ".", "..", "o/r x", "o/r\n", "o/r#x", "o/%2e"}) EXPECT_NE(repo_error(bad), std::nullopt) << bad;
}

TEST(AdapterSources, OriginSetting) {
  ::setenv("QIV_RELEASE_ORIGIN", "http://127.0.0.1:1//", 1);
  // Both trailing slashes are dropped, since clone_url and its siblings put their own '/' after
  // the origin.
  EXPECT_EQ(release_origin(), "http://127.0.0.1:1");
  ::setenv("QIV_RELEASE_ORIGIN", "", 1);
  // An empty setting counts as unset and gives the default origin.
  EXPECT_EQ(release_origin(), kDefaultReleaseOrigin);
}

TEST(AdapterSources, StatusLines) {
  EXPECT_EQ(http::status_line(404), "404 Not Found");
  EXPECT_EQ(http::status_line(500), "500 Internal Server Error");
  // 599 has no standard reason phrase, so a placeholder keeps the line in the same two-part shape.
  EXPECT_EQ(http::status_line(599), "599 <unknown status code>");
}

// Tar members built by hand, so that each refused shape is exactly what a hostile
// archive would hold.
std::string header(std::string_view name, char type, size_t size, std::string_view link = "",
                   std::string_view prefix = "") {
  // One 512-byte ustar header block. Starting from NULs leaves every field that is not written
  // empty and ends the shorter ones.
  std::string h(512, '\0');
  // Overwrites v.size() bytes in place, so the block keeps its length as long as the value ends
  // inside it. Name and link are cut to their 100-byte fields, but the prefix is not, so callers
  // must keep that one short.
  auto put = [&](size_t off, std::string_view v) { h.replace(off, v.size(), v); };
  put(0, name.substr(0, 100));
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  // Eleven octal digits, with the field's twelfth byte left NUL. A size of 512 is written as
  // 00000001000.
  put(124, fmt::format("{:011o}", size));
  put(136, "00000000000");
  // The checksum is defined over the header with its own field read as eight spaces, so they must
  // be in place before the sum is taken.
  put(148, "        ");
  h[156] = type;
  put(157, link.substr(0, 100));
  // The explicit length keeps the embedded NUL and the version digits after it. The literal is
  // split because "\000" would be read as one octal escape.
  put(257, std::string_view("ustar\0" "00", 8));
  put(345, prefix);
  unsigned sum = 0;
  // Summing as unsigned char keeps bytes above 127 from counting as negative where char is signed.
  for (unsigned char c : h) sum += c;
  // Six octal digits replace the first six spaces. The NUL set next takes the seventh, and the
  // last space stays.
  put(148, fmt::format("{:06o}", sum));
  h[154] = '\0';
  return h;
}

std::string padded(std::string data) {
  // Rounds up to whole blocks: 1 byte becomes 512, 512 stays 512, and empty data adds no block.
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

std::string member(std::string_view name, char type = '0', std::string data = "", std::string_view link = "") {
  // The header must be built first, because it needs data.size() before the data is moved away.
  std::string h = header(name, type, data.size(), link);
  return h + padded(std::move(data));
}

std::string pax(std::initializer_list<std::pair<std::string_view, std::string_view>> records) {
  std::string body;
  for (auto [k, v] : records) {
    std::string rec = fmt::format(" {}={}\n", k, v);
    // A pax record starts with its own total length, digits included, so the length is searched
    // for. " path=../evil\n" has 14 bytes: the search starts at 15, finds that two digits make 16,
    // and stops there with "16 path=../evil".
    size_t len = rec.size() + 1;
    while (fmt::format("{}", len).size() + rec.size() != len) ++len;
    body += fmt::format("{}{}", len, rec);
  }
  // Type 'x' makes these records apply to the member that follows, so callers place the result
  // just before the header it should override.
  return member("PaxHeaders/x", 'x', body);
}

std::string tar(std::initializer_list<std::string> members) {
  std::string out;
  for (const auto& m : members) out += m;
  // Two zero blocks mark the end of a tar archive.
  return out + std::string(1024, '\0');
}

TEST(TarCheck, AcceptsAnAdapterTree) {
  // A symbolic link resolves from its own directory, so "../strings/x.md" in bin/ stays inside,
  // while a hard link target counts from the archive root. The last entry has its name split over
  // two header fields and reads as deep/strings/x.md.
  auto ok = check_tar_entries(tar({member("./", '5'), member("./manifest.toml", '0', "[adapter]\n"),
                                   member("./strings/", '5'), member("./strings/x.md", '0', "x"),
                                   member("./bin/tool", '2', "", "../strings/x.md"),
                                   member("./bin/same", '1', "", "strings/x.md"),
                                   header("x.md", '0', 1, "", "deep/strings") + padded("y")}));
  EXPECT_TRUE(ok) << ok.error();
  // A pax size the checker honours as tar does: the block it covers is data, not a member.
  auto hidden = check_tar_entries(tar({pax({{"size", "512"}}), header("x", '0', 0) + header("../evil", '0', 0)}));
  EXPECT_TRUE(hidden) << hidden.error();
}

// Each row gives one archive and the exact message it must produce. The rows also fix that a link
// is caught whether it comes before or after the entry passing through it, and that names from the
// prefix field, pax records and GNU long names are checked in their joined or overriding form.
TEST(TarCheck, RefusesWhatWouldLandOutside) {
  struct Case {
    std::string archive;
    std::string error;
  } cases[] = {
      {tar({member("/etc/x")}), "archive entry '/etc/x' has an absolute name"},
      {tar({member("a/../../x")}), "archive entry 'a/../../x' climbs out with '..'"},
      {tar({header("x", '0', 0, "", "a/../..")}), "archive entry 'a/../../x' climbs out with '..'"},
      {tar({member("l", '2', "", "/etc")}), "archive entry 'l' is a symbolic link to '/etc' outside the destination"},
      {tar({member("d/l", '2', "", "../../x")}),
       "archive entry 'd/l' is a symbolic link to '../../x' outside the destination"},
      {tar({member("l", '2', "", "."), member("l/x")}), "archive entry 'l/x' passes through the symbolic link 'l'"},
      {tar({member("l/x"), member("l", '2', "", "sub")}), "archive entry 'l/x' passes through the symbolic link 'l'"},
      {tar({member("a", '2', "", "b/c"), member("c", '2', "", "a/..")}),
       "archive entry 'c' links through the symbolic link 'a'"},
      {tar({member("h", '1', "", "/etc/passwd")}),
       "archive entry 'h' is a hard link to '/etc/passwd' outside the destination"},
      {tar({member("h", '1', "", "../x")}), "archive entry 'h' is a hard link to '../x' outside the destination"},
      {tar({member("l", '2', "", "."), member("h", '1', "", "l/x")}),
       "archive entry 'h' links through the symbolic link 'l'"},
      {tar({pax({{"path", "../evil"}}), member("fine")}), "archive entry '../evil' climbs out with '..'"},
      {tar({pax({{"linkpath", "/etc"}}), member("l", '2', "", "fine")}),
       "archive entry 'l' is a symbolic link to '/etc' outside the destination"},
      {tar({member("././@LongLink", 'L', "../evil"), member("fine")}), "archive entry '../evil' climbs out with '..'"},
      // A pax size of 0 turns the data block that follows into a member, for tar and checker alike.
      {tar({pax({{"size", "0"}}), header("x", '0', 512) + header("../evil", '0', 0)}),
       "archive entry '../evil' climbs out with '..'"},
      {tar({member("p", '6')}), "archive entry 'p' is a device or FIFO"},
      {tar({member("f", '0', "x"), member(".", '0')}), "archive entry '.' names the destination itself"},
      {tar({member("s", 'S')}), "archive entry 's' has an unsupported type 'S'"},
      {tar({pax({{"GNU.sparse.major", "1"}}), member("s")}), "archive entry 's' is a sparse file"},
      {"\x1f\x8b\x08rest", "compressed archives are not accepted (ship a plain tar archive)"},
      {std::string(512, 'x'), "not a tar archive (bad header checksum at offset 0)"},
      {header("f", '0', 2048) + std::string(512, 'a'), "truncated archive"},
  };
  for (const auto& c : cases) {
    auto r = check_tar_entries(c.archive);
    // Stops here if an archive was accepted, since there would be no error to compare below.
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

struct Extract : ::testing::Test {
  // Must stay the first member: the paths below are initialised from it, in declaration order.
  TempDir d;
  fs::path src = d.path() / "src";
  fs::path archive = d.path() / "a.qiv";
  fs::path dest = d.path() / "dest";

  // Packs "." so that entry names start with "./". The ASSERT needs a void function and leaves
  // only pack() when it fails, in which case dest is not created.
  void pack() {
    auto r = qiv::testing::run({"tar", "-cf", archive.string(), "-C", src.string(), "."});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    fs::create_directories(dest);
  }
};

TEST_F(Extract, TheArchiveRootLandsInTheDestinationAndRegisters) {
  // The comma expression creates src and src/strings first and then yields the manifest's path, so
  // the directories exist before the write.
  qiv::testing::write_file((fs::create_directories(src / "strings"), src / "manifest.toml"),
                           "[adapter]\nname = \"relarch\"\nversion = \"1\"\nmin_qiv_core_version = \"0.1\"\n");
  qiv::testing::write_file(src / "strings" / "x.md", "x");
  pack();
  auto ok = extract_archive(archive, dest);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(fs::is_regular_file(dest / "manifest.toml"));
  EXPECT_TRUE(fs::is_regular_file(dest / "strings" / "x.md"));
  // Registration reads dest itself, so it succeeds only if the manifest landed at the top and not
  // in a subdirectory.
  auto reg = registry::register_adapter(d.path() / "adapters", dest, 1);
  ASSERT_TRUE(reg) << reg.error().display();
  EXPECT_EQ(reg->record.name, "relarch");
}

TEST_F(Extract, ALinkOutOfTheTreeUnpacksNothing) {
  fs::create_directories(src);
  // tar stores the link itself and not what it points to, so the archive holds an entry whose
  // target is outside.
  fs::create_symlink("/etc", src / "etc");
  pack();
  auto r = extract_archive(archive, dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "archive entry './etc' is a symbolic link to '/etc' outside the destination");
  // The refusal comes before anything is unpacked, so not even harmless entries are left behind.
  EXPECT_TRUE(fs::is_empty(dest));
}

TEST_F(Extract, TarFailuresCarryItsExitCode) {
  qiv::testing::write_file(archive, tar({member("f", '0', "x")}));
  // The archive passes the entry check, so the failure has to come from tar, which cannot enter a
  // regular file as its destination.
  qiv::testing::write_file(dest, "a file where the destination belongs");
  auto r = extract_archive(archive, dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "tar exit Some(2)");
  auto missing = extract_archive(d.path() / "none.qiv", d.path());
  ASSERT_FALSE(missing);
  // An archive that cannot be opened is reported with the system's message and not as a tar exit
  // code.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qiv::cli
