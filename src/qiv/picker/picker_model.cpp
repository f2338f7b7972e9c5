/*
 * Holds the state of an endpoint picker and derives from it the lists, options and outcomes its
 * screens need. Category, filter and rows feed visible(); row_cursor indexes that result, and
 * selected() resolves it anew on each call, so confirm options, ledger entries and outcomes all
 * follow those four fields. The const methods cache nothing. Changing the filter or category must
 * therefore reset row_cursor, or it would point at another row. An absent outcome means the
 * current state cannot end the picker that way.
 */
#include "qiv/picker/picker_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>

#include "platform/utf8.h"
#include "proto/identity.h"
#include "qiv/picker/picker_fuzzy.h"

namespace qiv::picker {
namespace {

// The value itself is the index, so each name array must follow its enum's declaration order. A
// value past the end gives an empty view.
template <size_t N>
std::string_view pick(const std::array<std::string_view, N>& names, auto v) {
  auto k = static_cast<size_t>(v);
  return k < N ? names[k] : std::string_view{};
}

std::string dq(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string opt_debug(const std::optional<std::string>& v) { return v ? "Some(" + dq(*v) + ")" : "None"; }

// Groups overlap: a local row whose history holds the project is in both Project and Local. A row
// that is not local is in Subnet alone, even when its history names the project.
bool in_category(const PickerRow& r, Category c, std::string_view project) {
  switch (c) {
    case Category::Project:
      return r.local && std::find(r.projects.begin(), r.projects.end(), project) != r.projects.end();
    case Category::Local:
      return r.local;
    case Category::Subnet:
      return !r.local;
  }
  return false;
}

outcome::Run run_of(const PickerRow& r, RunMode mode) { return {r.adapter, r.id, std::nullopt, std::nullopt, mode}; }

// The bounds test comes first, so callers may pass a position past the end. The digit test rules
// out the minus sign that from_chars would accept, and runs of at most four digits fit an int, so
// its result goes unchecked.
bool parse_digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  for (size_t k = at; k < at + n; ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  std::from_chars(s.data() + at, s.data() + at + n, out);
  return true;
}

// Seconds since the epoch of an RFC 3339 date-time, or none.
std::optional<time_t> parse_rfc3339(std::string_view s) {
  int year, mon, day, hour, min, sec;
  // The fixed part is 19 characters, as in "2026-06-14T10:00:00". The size test must stand before
  // the first index into s, since the later ones rely on it.
  if (!parse_digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !parse_digits(s, 5, 2, mon) || s[7] != '-' ||
      !parse_digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !parse_digits(s, 11, 2, hour) ||
      s[13] != ':' || !parse_digits(s, 14, 2, min) || s[16] != ':' || !parse_digits(s, 17, 2, sec))
    return std::nullopt;
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return std::nullopt;
  size_t i = 19;
  // A fraction needs at least one digit, and its value is dropped: 10:00:00.999 counts as
  // 10:00:00.
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // The two hour digits may be the last characters, so the length is tested again before the
    // colon is read.
    if (!parse_digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !parse_digits(s, i + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // +02:00 gives 7200 and -05:30 gives -19800. The offset is subtracted at the end, so
    // 10:00:00+02:00 becomes 08:00:00 UTC.
    offset = (s[i] == '+' ? 1 : -1) * (oh * 3600L + om * 60L);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC whatever the process time zone; mktime would apply the local
  // zone on top of the offset.
  return ::timegm(&tm) - offset;
}

}  // namespace

std::string_view debug_name(PickerStep s) {
  static constexpr std::array<std::string_view, 6> n{"Kind", "CreateAdapter", "CreateId", "PickExisting", "Confirm",
                                                     "Resume"};
  return pick(n, s);
}

std::string_view debug_name(Category c) {
  static constexpr std::array<std::string_view, 3> n{"Project", "Local", "Subnet"};
  return pick(n, c);
}

std::string title(Category c, std::string_view project) {
  switch (c) {
    case Category::Project:
      return fmt::format("{} project", project);
    case Category::Local:
      return "Local node";
    case Category::Subnet:
      return "Subnet";
  }
  return {};
}

std::string_view debug_name(DisplayStatus s) {
  static constexpr std::array<std::string_view, 4> n{"Offline", "Online", "HarnessOnly", "Controlled"};
  return pick(n, s);
}

std::string_view label(DisplayStatus s) {
  static constexpr std::array<std::string_view, 4> n{"OFFLINE", "ONLINE", "ONLINE - HARNESS ONLY",
                                                     "ONLINE + CONTROLLED"};
  return pick(n, s);
}

std::string_view debug_name(ConfirmOption o) {
  static constexpr std::array<std::string_view, 9> n{"Attach",        "Start",       "View", "Take",    "Resume",
                                                     "ChangeAdapter", "Instantiate", "Fork", "Shortcut"};
  return pick(n, o);
}

std::string_view label(ConfirmOption o) {
  static constexpr std::array<std::string_view, 9> n{"Attach now",
                                                     "Start now",
                                                     "View now (read-only)",
                                                     "Kick controller and take control",
                                                     "Resume from history",
                                                     "Change harness adapter",
                                                     "Instantiate locally",
                                                     "Fork endpoint",
                                                     "New/Update qiv-<id> shortcut (s)"};
  return pick(n, o);
}

std::string_view debug_name(RunMode m) {
  static constexpr std::array<std::string_view, 3> n{"Start", "Attach", "View"};
  return pick(n, m);
}

std::string_view debug_name(AttachIntent i) {
  static constexpr std::array<std::string_view, 3> n{"Viewer", "Control", "Take"};
  return pick(n, i);
}

// There is no catch-all overload, so a new outcome type fails to compile here until it gets its
// own.
std::string debug(const PickerOutcome& o) {
  struct V {
    std::string operator()(const outcome::Run& r) const {
      return fmt::format("Run {{ adapter: {}, id: {}, resume: {}, cwd: {}, mode: {} }}", dq(r.adapter),
                         dq(r.id), opt_debug(r.resume), opt_debug(r.cwd), debug_name(r.mode));
    }
    std::string operator()(const outcome::Attach& a) const {
      return fmt::format("Attach {{ id: {}, intent: {} }}", dq(a.id), debug_name(a.intent));
    }
    std::string operator()(const outcome::Shortcut& s) const {
      return fmt::format("Shortcut {{ adapter: {}, id: {}, resume: {}, mode: {} }}", dq(s.adapter), dq(s.id),
                         opt_debug(s.resume), debug_name(s.mode));
    }
    std::string operator()(const outcome::Cancelled&) const { return "Cancelled"; }
  };
  return std::visit(V{}, o);
}

std::string AdapterChoice::label() const { return profile ? fmt::format("{}:{}", adapter, *profile) : adapter; }

// Adapter x with profile p and local profile q gives x, x:p, x:q. The bare entry must come first:
// make takes the first match, so a prefill of x lands on it and not on a profile.
std::vector<AdapterChoice> adapter_tree(const std::vector<AdapterProfiles>& adapters) {
  std::vector<AdapterChoice> out;
  for (const auto& a : adapters) {
    out.push_back({a.name, std::nullopt, false});
    for (const auto& p : a.profiles) out.push_back({a.name, p, true});
    for (const auto& p : a.local_profiles) out.push_back({a.name, p, true});
  }
  return out;
}

// The sum is signed so that a step back from 0 gives -1, clamped to 0, instead of a huge index.
// With length 5, cursor 3 and step 4 give 7, clamped to 4. An empty list returns early because its
// upper bound would be -1, below the lower one.
size_t step_cursor(size_t cursor, size_t length, int64_t step) {
  if (length == 0) return 0;
  int64_t next = static_cast<int64_t>(cursor) + step;
  return static_cast<size_t>(std::clamp<int64_t>(next, 0, static_cast<int64_t>(length) - 1));
}

PickerModel PickerModel::make(std::string project, std::vector<AdapterChoice> adapters, std::vector<PickerRow> rows,
                              const std::optional<std::string>& prefill_adapter,
                              const std::optional<std::string>& prefill_id) {
  PickerModel m;
  m.project = std::move(project);
  m.adapters = std::move(adapters);
  m.rows = std::move(rows);
  m.step = prefill_adapter || prefill_id ? PickerStep::CreateAdapter : PickerStep::PickExisting;
  m.id_text = prefill_id.value_or("");
  if (prefill_adapter) {
    auto it = std::find_if(m.adapters.begin(), m.adapters.end(), [&](const AdapterChoice& a) {
      return a.label() == *prefill_adapter || a.adapter == *prefill_adapter;
    });
    if (it != m.adapters.end()) m.adapter_cursor = static_cast<size_t>(it - m.adapters.begin());
  }
  return m;
}

std::vector<size_t> PickerModel::visible() const {
  std::vector<size_t> idx;
  for (size_t k = 0; k < rows.size(); ++k)
    if (in_category(rows[k], category, project)) idx.push_back(k);
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    return std::tie(rows[a].source, rows[a].id) < std::tie(rows[b].source, rows[b].id);
  });
  if (filter.empty()) return idx;
  std::vector<std::string_view> ids;
  ids.reserve(idx.size());
  for (size_t k : idx) ids.push_back(rows[k].id);
  std::vector<size_t> out;
  // rank gives positions in ids, not in rows, so each is mapped back: with idx {4, 7, 9}, position
  // 2 means row 9.
  for (size_t pos : fuzzy::rank(filter, ids)) out.push_back(idx[pos]);
  return out;
}

// The pointer goes into rows, so it must not be kept across a change to them.
const PickerRow* PickerModel::selected() const {
  auto v = visible();
  return row_cursor < v.size() ? &rows[v[row_cursor]] : nullptr;
}

const AdapterChoice* PickerModel::selected_adapter() const {
  return adapter_cursor < adapters.size() ? &adapters[adapter_cursor] : nullptr;
}

std::vector<LedgerEntry> PickerModel::ledger_of_selected() const {
  const PickerRow* r = selected();
  return r ? r->ledger : std::vector<LedgerEntry>{};
}

std::optional<LedgerEntry> PickerModel::selected_ledger_entry() const {
  const PickerRow* r = selected();
  if (!r || resume_cursor >= r->ledger.size()) return std::nullopt;
  return r->ledger[resume_cursor];
}

// Retraces CreateId to CreateAdapter to Kind, and Resume to Confirm to PickExisting to Kind. Typed
// text, filter and cursors stay as they were.
bool PickerModel::back() {
  switch (step) {
    case PickerStep::Kind:
      return true;
    case PickerStep::CreateAdapter:
    case PickerStep::PickExisting:
      step = PickerStep::Kind;
      break;
    case PickerStep::CreateId:
      step = PickerStep::CreateAdapter;
      break;
    case PickerStep::Confirm:
      step = PickerStep::PickExisting;
      break;
    case PickerStep::Resume:
      step = PickerStep::Confirm;
      break;
  }
  return false;
}

void PickerModel::choose_kind() {
  if (kind_cursor != 0) {
    step = PickerStep::PickExisting;
    row_cursor = 0;
  } else {
    step = PickerStep::CreateAdapter;
  }
}

// Without a selected row the step stays put, since the confirm options act on a row. Their list
// differs from row to row, so the cursor starts again at the first.
void PickerModel::enter_confirm() {
  if (!selected()) return;
  step = PickerStep::Confirm;
  confirm_cursor = 0;
}

void PickerModel::enter_resume() {
  step = PickerStep::Resume;
  resume_cursor = 0;
}

void PickerModel::choose_adapter() {
  if (selected_adapter()) step = PickerStep::CreateId;
}

// With no row selected the text starts empty even when keep_id is set. Validation reruns because
// id_text is set directly here, and id_error would otherwise describe the former text.
void PickerModel::reenter_create(bool keep_id) {
  const PickerRow* r = selected();
  id_text = keep_id && r ? r->id : std::string{};
  revalidate_id();
  adapter_cursor = 0;
  step = PickerStep::CreateAdapter;
}

void PickerModel::id_push(char32_t c) {
  utf8::append(id_text, c);
  revalidate_id();
}

void PickerModel::id_pop() {
  if (id_text.empty()) return;
  // Removes a whole character, not a byte. UTF-8 continuation bytes have the top bits 10, so the
  // loop walks back to the lead byte: for é, bytes C3 A9, it steps from A9 to C3 and both go.
  size_t end = id_text.size() - 1;
  while (end > 0 && (static_cast<unsigned char>(id_text[end]) & 0xC0) == 0x80) --end;
  id_text.resize(end);
  revalidate_id();
}

// Every edit of id_text must end here, as create_outcome reads id_error and does not validate
// again.
void PickerModel::revalidate_id() {
  auto ok = validate_endpoint_id(id_text);
  id_error = ok ? std::nullopt : std::optional<std::string>(ok.error().message());
}

void PickerModel::start_filter() { filtering = true; }

// Each added character can reorder and shorten the list, so the cursor returns to the best match.
void PickerModel::filter_push(char32_t c) {
  utf8::append(filter, c);
  row_cursor = 0;
}

void PickerModel::filter_pop() {
  if (!filter.empty()) {
    size_t end = filter.size() - 1;
    while (end > 0 && (static_cast<unsigned char>(filter[end]) & 0xC0) == 0x80) --end;
    filter.resize(end);
  }
  row_cursor = 0;
}

// C++ % keeps a negative sign, so 3 is added before the last one: from Project, step -1 gives (0 -
// 1 + 3) % 3 = 2, Subnet. The 3 is the number of categories and must grow with the enum.
void PickerModel::cycle_category(int64_t step_by) {
  int64_t pos = (static_cast<int64_t>(category) + step_by % 3 + 3) % 3;
  category = static_cast<Category>(pos);
  row_cursor = 0;
}

void PickerModel::move_resume(int64_t step_by) {
  resume_cursor = step_cursor(resume_cursor, ledger_of_selected().size(), step_by);
}

// An absent controllable counts as false, so a running, undriven live agent that does not report
// it shows as HarnessOnly.
DisplayStatus display_status(const PickerRow& row) {
  if (row.status == RowStatus::Offline) return DisplayStatus::Offline;
  if (row.driven_by) return DisplayStatus::Controlled;
  if (row.kind != "live_agent") return DisplayStatus::Online;
  if (row.controllable.value_or(false)) return DisplayStatus::Online;
  return DisplayStatus::HarnessOnly;
}

std::vector<ConfirmOption> PickerModel::confirm_options() const {
  const PickerRow* r = selected();
  if (!r) return {};
  using O = ConfirmOption;
  const bool offline = r->status == RowStatus::Offline;
  // Comparing hosted with false lets an absent value, meaning not known, still offer an attach.
  // That test precedes driven_by, so a driven row with no session offers neither View nor Take.
  std::vector<O> out;
  // Running, but with no session here to join (its harness keeps its own terminal).
  if (!offline && r->hosted == false)
    out = {};
  else if (!offline && r->driven_by)
    out = {O::View, O::Take};
  else if (offline)
    out = {O::Start, O::View};
  else
    out = {O::Attach, O::View};
  // An offline local row with a ledger ends up with Start, View, Resume, ChangeAdapter, Fork,
  // Shortcut. With an empty ledger Resume drops out, as there is no session to choose.
  if (offline && r->local && !r->ledger.empty()) out.push_back(O::Resume);
  if (offline) out.push_back(O::ChangeAdapter);
  if (!r->local) out.push_back(O::Instantiate);
  out.push_back(O::Fork);
  out.push_back(O::Shortcut);
  return out;
}

std::optional<PickerOutcome> PickerModel::outcome_for(ConfirmOption option) const {
  const PickerRow* r = selected();
  if (!r) return std::nullopt;
  const bool online = r->status == RowStatus::Online;
  // Another node's session is named with its node: the bare id is this node's.
  const std::string target = r->at_node.empty() ? r->id : r->id + "@" + r->at_node;
  // Only Attach outcomes use the target, such as w1@n7; runs and shortcuts carry the bare id. For
  // Attach, Start and View the row's status decides, not the option: an online row is joined, an
  // offline one is run.
  switch (option) {
    case ConfirmOption::Attach:
    case ConfirmOption::Start:
      if (online) return outcome::Attach{target, AttachIntent::Control};
      return run_of(*r, RunMode::Attach);
    case ConfirmOption::View:
      if (online) return outcome::Attach{target, AttachIntent::Viewer};
      return run_of(*r, RunMode::View);
    case ConfirmOption::Take:
      return outcome::Attach{target, AttachIntent::Take};
    case ConfirmOption::Shortcut:
      return outcome::Shortcut{r->adapter, r->id, std::nullopt, RunMode::Attach};
    case ConfirmOption::Resume:
    case ConfirmOption::ChangeAdapter:
    case ConfirmOption::Instantiate:
    case ConfirmOption::Fork:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<PickerOutcome> PickerModel::headless_outcome() const {
  const PickerRow* r = selected();
  if (!r || r->status == RowStatus::Online) return std::nullopt;
  return run_of(*r, RunMode::Start);
}

std::optional<PickerOutcome> PickerModel::create_outcome() const {
  // The empty test is needed on its own: id_error is also absent before the first edit, so
  // untouched empty text would pass.
  if (id_text.empty() || id_error) return std::nullopt;
  const AdapterChoice* a = selected_adapter();
  if (!a) return std::nullopt;
  return outcome::Run{a->label(), id_text, std::nullopt, std::nullopt, RunMode::Attach};
}

std::optional<PickerOutcome> PickerModel::resume_outcome(bool headless) const {
  auto entry = selected_ledger_entry();
  const PickerRow* r = selected();
  if (!entry || !r) return std::nullopt;
  return outcome::Run{r->adapter, r->id, entry->session_id, entry->cwd, headless ? RunMode::Start : RunMode::Attach};
}

std::string local_stamp(std::string_view ts) {
  auto t = parse_rfc3339(ts);
  if (!t) return std::string(ts);
  std::tm local{};
  if (!::localtime_r(&*t, &local)) return std::string(ts);
  // Formatted by hand: strftime's %p follows the process locale, and the text is always AM or PM.
  int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  // Hour 0 shows as 12 AM, and 13 gives 13 % 12 = 1 PM. struct tm counts months from 0 and years
  // from 1900, hence the additions.
  return fmt::format("{:02}:{:02}{} {:02}-{:02}-{:04}", hour12, local.tm_min, local.tm_hour < 12 ? "AM" : "PM",
                     local.tm_mon + 1, local.tm_mday, local.tm_year + 1900);
}

std::string resume_title(const LedgerEntry& entry) {
  const std::string& head = entry.project.empty() ? entry.trigger : entry.project;
  // The tail: the last five characters (code points) of the session id.
  std::vector<size_t> starts;
  for (size_t i = 0; i < entry.session_id.size();) {
    starts.push_back(i);
    utf8::next(entry.session_id, i);
  }
  // starts holds the byte offset of each character, so the cut falls between characters. For
  // "abcdefgh" it has 8 entries, and starts[3] = 3 gives "defgh". Shorter ids are used whole,
  // which also keeps size() - 5 from wrapping.
  std::string tail = starts.size() <= 5 ? entry.session_id : entry.session_id.substr(starts[starts.size() - 5]);
  return fmt::format("{} - {} (…{})", head, local_stamp(entry.ts), tail);
}

}  // namespace qiv::picker
