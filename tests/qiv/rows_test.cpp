/*
 * Pins the exact text of the endpoint listings and the rows they are built from. Most tests hand
 * literal values to a renderer and compare whole strings, so spacing, placeholders and plurals are
 * all part of what is checked. The last test instead writes perch directories under a temporary
 * root and reads them back as rows and as a self pin, which covers how recorded status, process id
 * and ready marker combine.
 */
#include "qiv/endpoint/rows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/utf8.h"
#include "qiv/endpoint/local_rows.h"
#include "store/info.h"
#include "testutil.h"

namespace qiv::rows {
namespace {

namespace fs = std::filesystem;

// Splits at newlines and drops them: "a\nb\n" gives "a" and "b", and empty text gives no lines.
// The text has to end in a newline, so that `start` lands on its size and the loop ends.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The character column at which `word` starts in the line.
size_t column_of(const std::string& line, std::string_view word) {
  // find gives a byte offset, which overstates the column after multibyte text. For the "ノード" row
  // below, "Offline" is at byte 25 but column 19, since three characters take nine bytes.
  size_t byte = line.find(word);
  return byte == std::string::npos ? std::string::npos : utf8::length(std::string_view(line).substr(0, byte));
}

TEST(SelfPin, IdStatusAndTrimmedDescription) {
  EXPECT_EQ(render_self_pin("scout", "Ready", std::nullopt, std::nullopt), "SELF: scout  Ready");
  // A description of spaces alone counts as none, so no dash is left dangling.
  EXPECT_EQ(render_self_pin("scout", "Ready", "   ", std::nullopt), "SELF: scout  Ready");
  EXPECT_EQ(render_self_pin("scout", "Ready", "  triage bot \n", std::nullopt), "SELF: scout  Ready  — triage bot");
  EXPECT_EQ(render_self_pin("ling", "Ready  ready=true alive=true", "   ", std::nullopt),
            "SELF: ling  Ready  ready=true alive=true");
}

TEST(SelfPin, CompanionFailureAddsALine) {
  info::PsycheHostError e{"psychebin: program not found", "2026-06-16T00:00:00Z", 3};
  const std::string status = "live_agent  ready=true alive=true online";
  EXPECT_EQ(render_self_pin("scout", status, std::nullopt, e),
            "SELF: scout  live_agent  ready=true alive=true online\n"
            "  psyche-host: FAILED (psychebin: program not found; 3 attempts; 2026-06-16T00:00:00Z)");
  // Only a count of 1 takes the singular; 0 is plural like 3.
  e.attempts = 1;
  EXPECT_NE(render_self_pin("scout", status, "bot", e).find("; 1 attempt; "), std::string::npos);
  e.attempts = 0;
  EXPECT_NE(render_self_pin("scout", status, "bot", e).find("; 0 attempts; "), std::string::npos);
  EXPECT_EQ(render_self_pin("scout", status, "bot", std::nullopt).find("psyche-host"), std::string::npos);
}

TEST(SubnetRows, ColumnsAlignByCharacters) {
  const std::string node = "7c41d09a55e2b3f0";
  // The rows cover a labelled node, one without a label, and blank strings, which must render like
  // absent ones.
  std::vector<SubnetEndpointRow> rows{
      {"X", node, "lab-east", "Dormant", std::nullopt},
      {"fifteen-chars-x", node, std::nullopt, "Active", "blurb"},
      {"ノード", node, "  ", "Offline", "  "},
  };
  // With false the description column is left out, even for the row that has "blurb".
  std::string text = render_subnet_rows(rows, false);
  auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 3u);
  // The longest id here has 15 characters, so after the indent of two and a gap of two each status
  // starts at column 19.
  EXPECT_EQ(lines[0], "  X                Dormant  lab-east (7c41d09a…)");
  EXPECT_EQ(lines[1], "  fifteen-chars-x  Active   7c41d09a…");
  EXPECT_EQ(lines[2], "  ノード              Offline  7c41d09a…");
  EXPECT_EQ(column_of(lines[0], "Dormant"), column_of(lines[1], "Active"));
  EXPECT_EQ(column_of(lines[0], "Dormant"), column_of(lines[2], "Offline"));
  EXPECT_EQ(text.find('\t'), std::string::npos);

  auto detail = lines_of(render_subnet_rows(rows, true));
  EXPECT_EQ(detail[0], "  X                Dormant  lab-east (7c41d09a…)  -");
  // The node column is padded to its widest entry, the 20 characters of "lab-east (7c41d09a…)", so
  // the nine-character short id gets 11 more spaces before the gap.
  EXPECT_EQ(detail[1], "  fifteen-chars-x  Active   7c41d09a…             blurb");
  // A blank description shows as "-", as a missing one does.
  EXPECT_TRUE(detail[2].ends_with("  -"));
  EXPECT_EQ(render_subnet_rows({}, true), "");
}

TEST(LocalSection, FixedFieldsAndTheEmptyCase) {
  EXPECT_EQ(render_local_section({}), "LOCAL (this node)\n  (no local perches)\n");
  // The second id overflows its field: it is kept whole, followed by one space, and pushes the
  // rest of its line to the right. A missing state shows as "-".
  std::string text = render_local_section({
      {"freshself", "live_agent", std::nullopt, true, true},
      {"an-endpoint-id-longer-than-the-field", "ready_agent", "offline", false, true},
  });
  EXPECT_EQ(text,
            "LOCAL (this node)\n"
            "  freshself                    live_agent     -                      ready=true alive=true\n"
            "  an-endpoint-id-longer-than-the-field ready_agent    offline                ready=false alive=true\n");
}

TEST(HostedSection, FreeAndDrivenSessionsAndTheEmptyCase) {
  EXPECT_EQ(render_hosted_section({}), "");
  // A free session offers the attach command, a driven one the --view form. The long driver name
  // is cut to eight characters and an ellipsis, while "someone" stays whole.
  EXPECT_EQ(render_hosted_section({
                {"w8", 3, std::nullopt},
                {"tr1", 12, std::string(64, 'c') + "/7"},
                {"desk", 4, std::string("someone")},
            }),
            "HOSTED (sessions this node's broker holds)\n"
            "  w8                           session 3      attach: qiv rc w8\n"
            "  tr1                          session 12     driven by cccccccc…; watch: qiv rc tr1 --view\n"
            "  desk                         session 4      driven by someone; watch: qiv rc desk --view\n");
}

TEST(NodeNames, LabelledShortAndAmbiguous) {
  const std::string node = "0123456789abcdef0123";
  EXPECT_EQ(short_node_id(node), "01234567");
  // An id shorter than eight characters comes back unchanged.
  EXPECT_EQ(short_node_id("abc"), "abc");
  EXPECT_EQ(labelled_node(node, "north"), "north (01234567…)");
  EXPECT_EQ(labelled_node(node, " \t"), "01234567…");
  EXPECT_EQ(labelled_node(node, std::nullopt), "01234567…");
  // The flag decides whether a label is followed by the short id. Without a label the short id is
  // shown either way.
  EXPECT_EQ(node_display(node, "north", false), "north");
  EXPECT_EQ(node_display(node, "north", true), "north (01234567…)");
  EXPECT_EQ(node_display(node, std::nullopt, false), "01234567…");
  EXPECT_EQ(node_display(node, std::nullopt, true), "01234567…");
}

// The local rows come from the perches on disk: every perch, nested ones after their
// parent, whether or not it is ready or advertised.
TEST(LocalRows, ReadFromThePerches) {
  testing::TempDir root;
  // Writes one perch: its info record and, if asked, an empty "ready" file, whose presence is the
  // marker.
  auto perch = [&](const fs::path& dir, const std::string& id, const std::string& kind, uint32_t pid,
                   std::optional<std::string> status, std::optional<std::string> rest, bool ready) {
    fs::create_directories(dir);
    auto rec = info::InfoJson::make(id, "0", pid, "s-" + id, kind);
    rec.status = status;
    rec.rest_state = rest;
    ASSERT_TRUE(info::write_info(dir, rec));
    if (ready) testing::write_file(dir / "ready", "");
  };
  // The test's own pid belongs to a process sure to be running, so perches recorded with it read
  // as alive.
  const uint32_t me = static_cast<uint32_t>(::getpid());
  perch(root.path() / "scout", "scout", "live_agent", me, "online", "active", true);
  perch(root.path() / "scout" / "nested" / "scout-psyche", "scout-psyche", "psyche", me, "online", std::nullopt,
        false);
  perch(root.path() / "idle", "idle", "ready_agent", 0, "offline", "suspended", true);
  perch(root.path() / "hooked", "hooked", "ready_agent", me, std::nullopt, std::nullopt, false);
  // A directory without an info record must not become a row, hence four rows below and not five.
  fs::create_directories(root.path() / "not-a-perch");

  auto rows = local_perch_rows(root.path());
  ASSERT_EQ(rows.size(), 4u);
  auto find = [&](const std::string& id) {
    for (const auto& r : rows)
      if (r.id == id) return r;
    // Records the failure and returns an empty row, so the remaining checks still run.
    ADD_FAILURE() << "no row " << id;
    return LocalPerchRow{};
  };
  auto scout = find("scout");
  EXPECT_EQ(scout.kind, "live_agent");
  // The "active" rest state adds nothing here, whereas "suspended" is appended, capitalised, for
  // the idle perch below.
  EXPECT_EQ(scout.state, "online");
  EXPECT_TRUE(scout.ready);
  EXPECT_TRUE(scout.alive);
  auto psyche = find("scout-psyche");
  // Ready and alive are independent: this perch has a running process but no marker.
  EXPECT_FALSE(psyche.ready);
  EXPECT_TRUE(psyche.alive);
  auto idle = find("idle");
  EXPECT_EQ(idle.state, "offline Suspended");
  EXPECT_FALSE(idle.ready);  // the marker of an offline perch does not count
  EXPECT_FALSE(idle.alive);
  EXPECT_EQ(find("hooked").state, "online");  // no recorded status: its process decides
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].id == "scout-psyche") {
      // Only the nested perch's place right after its parent is checked, not the order of the
      // others. The test on `i` keeps the index from going below zero.
      EXPECT_TRUE(i > 0 && rows[i - 1].id == "scout");
    }

  EXPECT_EQ(self_pin_of(root.path(), "scout"), "SELF: scout  live_agent  ready=true alive=true online");
  EXPECT_EQ(self_pin_of(root.path(), "ghost"), "SELF: ghost  no perch");
  // An id with a path step in it is answered like an unknown one and echoed as given.
  EXPECT_EQ(self_pin_of(root.path(), "../scout"), "SELF: ../scout  no perch");
  EXPECT_EQ(local_perch_row(root.path(), "../scout"), std::nullopt);
}

}  // namespace
}  // namespace qiv::rows
