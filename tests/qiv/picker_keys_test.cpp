/*
 * Plays lists of keys into a fresh picker model and compares either the outcome given by the last
 * key or the state left when no key gives one. A shared sample of two local rows and one remote
 * row fixes the cursor positions the key lists count on, so a change to its rows, adapters or
 * ledger moves what the Down presses land on. The escape tests need no model and feed raw bytes
 * straight to the scanner.
 */
#include "qiv/picker/picker_keys.h"

#include <gtest/gtest.h>

namespace qiv::picker {
namespace {

using S = PickerStep;
using C = Key::Code;
const Key Up{C::Up}, Down{C::Down}, Left{C::Left}, Right{C::Right}, Enter{C::Enter}, Esc{C::Esc},
    Back{C::Backspace}, Intr{C::Interrupt}, Home{C::Home}, End{C::End};

using Keys = std::vector<Key>;

// Gives one key per code point, spaces and slashes included; whether a key is text or a command
// depends on the screen that receives it.
std::vector<Key> typed(std::u32string_view text) {
  std::vector<Key> out;
  for (char32_t c : text) out.push_back(Key::of(c));
  return out;
}

// Appends to its own copy of the left list, so chains of key lists join left to right and named
// lists stay unchanged.
std::vector<Key> operator+(std::vector<Key> a, const std::vector<Key>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Opens on the qiv-core project list, with cold at row 0 and live at row 1. The two trailing
// nullopt values leave adapter and id unfilled, since a prefill would open the create flow
// instead.
PickerModel sample() {
  // Having ledger entries puts Resume at index 2 of the confirm options. The last field of an
  // entry becomes the run's cwd: resuming new gives /proj/new, resuming old gives none.
  PickerRow cold{.id = "cold", .source = "local", .node = "LOCAL", .adapter = "claude-qiv", .projects = {"qiv-core"},
                 .ledger = {{"old", "t1", "boot", "", std::nullopt}, {"new", "t2", "clear", "", "/proj/new"}},
                 .kind = "live_agent", .status = RowStatus::Offline, .local = true};
  PickerRow live{.id = "live", .source = "local", .node = "LOCAL", .adapter = "claude-qiv", .projects = {"qiv-core"},
                 .kind = "live_agent", .status = RowStatus::Online, .local = true, .controllable = true};
  // Not local and without a project, so it shows under Subnet only. With no at_node, the attach
  // outcome carries the bare id.
  PickerRow far{.id = "far", .source = "sub:n", .node = "desk", .adapter = "ccs", .status = RowStatus::Online};
  // Flattens to claude-qiv at 0, claude-qiv:fast at 1 and ccs at 2, so two Down presses on the
  // adapter screen reach ccs.
  auto adapters = adapter_tree({{"claude-qiv", {"fast"}, {}}, {"ccs", {}, {}}});
  return PickerModel::make("qiv-core", adapters, {cold, live, far}, std::nullopt, std::nullopt);
}

struct Run {
  PickerModel m;
  std::optional<PickerOutcome> out;
  size_t consumed = 0;  // keys applied before the outcome
};

// Applies keys until one gives an outcome.
Run drive(std::vector<Key> keys) {
  Run r{sample(), std::nullopt, 0};
  for (Key k : keys) {
    ++r.consumed;
    // Stores the result and tests it in one step. Keys after the first outcome are not applied,
    // and consumed includes the key that gave it.
    if ((r.out = apply_key(r.m, k))) break;
  }
  return r;
}

TEST(PickerKeys, SequencesEndInOutcomes) {
  const auto none = std::optional<std::string>{};
  using outcome::Attach;
  using outcome::Cancelled;
  using outcome::Run;
  using outcome::Shortcut;
  // In the fork case four Downs pass Start, View, Resume and ChangeAdapter to reach Fork, and the
  // next Down picks claude-qiv:fast. In the new endpoint case Enter on "w 1" does nothing because
  // of the space; two Backspaces leave "w", and typing 1 makes the valid w1. In the filter case a
  // single Enter both ends the typing and opens confirm.
  struct Case {
    const char* name;
    std::vector<Key> keys;
    std::optional<PickerOutcome> want;
  } cases[] = {
      {"escape unwinds to the kind screen, then cancels", {Esc, Esc}, Cancelled{}},
      {"an interrupt cancels anywhere", {Enter, Intr}, Cancelled{}},
      {"start the first (offline) row", {Enter, Enter}, Run{"claude-qiv", "cold", none, none, RunMode::Attach}},
      {"view it", {Enter, Down, Enter}, Run{"claude-qiv", "cold", none, none, RunMode::View}},
      {"bring it up headless", {Enter, Key::of('h')}, Run{"claude-qiv", "cold", none, none, RunMode::Start}},
      {"attach the online row", {Down, Enter, Enter}, Attach{"live", AttachIntent::Control}},
      {"headless does nothing online", {Down, Enter, Key::of('h'), Down, Enter}, Attach{"live", AttachIntent::Viewer}},
      {"shortcut from the list", {Down, Key::of('s')}, Shortcut{"claude-qiv", "live", none, RunMode::Attach}},
      {"shortcut from confirm", {Enter, Key::of('s')}, Shortcut{"claude-qiv", "cold", none, RunMode::Attach}},
      {"resume the second session", {Enter, Down, Down, Enter, Down, Enter},
       Run{"claude-qiv", "cold", "new", "/proj/new", RunMode::Attach}},
      {"resume headless", {Enter, Down, Down, Enter, Key::of('h')},
       Run{"claude-qiv", "cold", "old", none, RunMode::Start}},
      {"subnet category, attach the remote", {Left, Enter, Enter}, Attach{"far", AttachIntent::Control}},
      {"instantiate the remote keeps its id", {Left, Enter, Down, Down, Enter, Enter, Enter},
       Run{"claude-qiv", "far", none, none, RunMode::Attach}},
      {"fork starts with an empty id", Keys{Enter, Down, Down, Down, Down, Enter, Down, Enter} + typed(U"w2") + Keys{Enter},
       Run{"claude-qiv:fast", "w2", none, none, RunMode::Attach}},
      {"new endpoint from the list", Keys{Key::of('n'), Down, Down, Enter} + typed(U"w 1") + Keys{Enter, Back, Back} + typed(U"1") + Keys{Enter},
       Run{"ccs", "w1", none, none, RunMode::Attach}},
      {"the kind screen's create", Keys{Esc, Enter, Enter} + typed(U"k") + Keys{Enter},
       Run{"claude-qiv", "k", none, none, RunMode::Attach}},
      {"the kind screen's pick", {Esc, Down, Enter, Down, Enter, Enter}, Attach{"live", AttachIntent::Control}},
      {"filter then confirm", typed(U"/liv") + Keys{Enter, Enter}, Attach{"live", AttachIntent::Control}},
      {"end picks the last option", {Enter, End, Enter}, Shortcut{"claude-qiv", "cold", none, RunMode::Attach}},
      {"home and end on the kind screen", {Esc, End, Home, End, Enter, Enter, Enter},
       Run{"claude-qiv", "cold", none, none, RunMode::Attach}},
      {"end in the ledger", {Enter, Down, Down, Enter, End, Enter},
       Run{"claude-qiv", "cold", "new", "/proj/new", RunMode::Attach}},
      {"typed n and s go to the filter", typed(U"/s") + Keys{Back} + typed(U"n") + Keys{Esc, Key::of('s')},
       Shortcut{"claude-qiv", "cold", none, RunMode::Attach}},
  };
  for (const auto& c : cases) {
    // Here the name Run means outcome::Run, which hides the struct that drive returns, hence auto.
    auto r = drive(c.keys);
    EXPECT_EQ(r.out, c.want) << c.name << ": " << (r.out ? debug(*r.out) : "no outcome");
    // Equal counts show that the last key gave the outcome; an earlier one would leave keys over.
    EXPECT_EQ(r.consumed, c.keys.size()) << c.name;
  }
}

TEST(PickerKeys, SequencesLeaveStates) {
  // Enter with nothing visible still ends the typing but keeps the filter "zzz". Right then Left
  // returns to the same category, yet the row reached by Down is lost and the cursor is back at 0.
  struct Case {
    const char* name;
    std::vector<Key> keys;
    S step;
    size_t row_cursor;
    std::string filter, id_text;
    bool filtering;
  } cases[] = {
      {"up at the top stays", {Up, Up}, S::PickExisting, 0, "", "", false},
      {"down stops at the last row", {Down, Down, Down}, S::PickExisting, 1, "", "", false},
      {"end and home over the rows", {End}, S::PickExisting, 1, "", "", false},
      {"home goes back to the first", {End, Home}, S::PickExisting, 0, "", "", false},
      {"home and end stay on the screen while filtering", typed(U"/") + Keys{End, Home, End}, S::PickExisting, 1, "",
       "", true},
      {"home and end are no text on the id screen", Keys{Key::of('n'), Enter, Home} + typed(U"a") + Keys{End},
       S::CreateId, 0, "", "a", false},
      {"category change resets the row", {Down, Right, Left}, S::PickExisting, 0, "", "", false},
      {"filter typing", typed(U"/cx") + Keys{Back}, S::PickExisting, 0, "c", "", true},
      {"escape clears the filter", typed(U"/c") + Keys{Esc}, S::PickExisting, 0, "", "", false},
      {"confirm with nothing visible does nothing", typed(U"/zzz") + Keys{Enter}, S::PickExisting, 0, "zzz", "",
       false},
      {"change adapter keeps the id", {Enter, Down, Down, Down, Enter}, S::CreateAdapter, 0, "", "cold", false},
      {"back from the id screen keeps the text", Keys{Key::of('n'), Enter} + typed(U"ab") + Keys{Esc},
       S::CreateAdapter, 0, "", "ab", false},
      {"control characters are not text", Keys{Key::of('n'), Enter, Key::of(U'\t'), Key::of(0x7F)}, S::CreateId,
       0, "", "", false},
      {"an invalid id does not create", Keys{Key::of('n'), Enter} + typed(U"a b") + Keys{Enter},
       S::CreateId, 0, "", "a b", false},
  };
  for (const auto& c : cases) {
    auto r = drive(c.keys);
    EXPECT_EQ(r.out, std::nullopt) << c.name;
    EXPECT_EQ(r.m.step, c.step) << c.name << ": " << debug_name(r.m.step);
    EXPECT_EQ(r.m.row_cursor, c.row_cursor) << c.name;
    EXPECT_EQ(r.m.filter, c.filter) << c.name;
    EXPECT_EQ(r.m.id_text, c.id_text) << c.name;
    EXPECT_EQ(r.m.filtering, c.filtering) << c.name;
  }
}

// Home, End and the arrows in the forms terminals send them, whatever TERM described; an
// Esc followed by anything else stood alone.
TEST(PickerKeys, EscapeSequencesInTheirCommonForms) {
  using St = EscapeScan::State;
  // Done without a key means the sequence is swallowed, More that the bytes may still grow into
  // one, Lone that the Esc was a key press by itself. Modifiers are ignored: "[1;5H" is still
  // Home.
  struct Case {
    std::string_view after;
    St state;
    std::optional<Key> key;
  } cases[] = {
      {"[H", St::Done, Home},     {"[F", St::Done, End},      {"[1~", St::Done, Home},   {"[4~", St::Done, End},
      {"[7~", St::Done, Home},    {"[8~", St::Done, End},     {"OH", St::Done, Home},    {"OF", St::Done, End},
      {"[A", St::Done, Up},       {"[B", St::Done, Down},     {"[C", St::Done, Right},   {"[D", St::Done, Left},
      {"OA", St::Done, Up},       {"OD", St::Done, Left},     {"[1;5H", St::Done, Home}, {"[1;2A", St::Done, Up},
      {"OM", St::Done, Enter},
      // Whole sequences of keys the picker has no use for are dropped, never an Esc.
      {"[3~", St::Done, std::nullopt}, {"[15~", St::Done, std::nullopt}, {"OP", St::Done, std::nullopt},
      {"[2J", St::Done, std::nullopt},
      // Not yet whole.
      {"", St::More, std::nullopt}, {"[", St::More, std::nullopt}, {"[1", St::More, std::nullopt},
      {"[1;", St::More, std::nullopt}, {"O", St::More, std::nullopt},
      // The Esc key, then a key of its own.
      {"n", St::Lone, std::nullopt}, {"\x1b", St::Lone, std::nullopt},
  };
  for (const auto& c : cases) {
    const EscapeScan got = scan_escape(c.after);
    EXPECT_EQ(got.state, c.state) << c.after;
    EXPECT_EQ(got.key, c.key) << c.after;
  }
  // "[1" alone waits for more bytes, but 40 digits without a final byte end as Done, so an endless
  // parameter cannot hold the scanner at More.
  EXPECT_EQ(scan_escape("[" + std::string(40, '1')).state, St::Done);
}

}  // namespace
}  // namespace qiv::picker
