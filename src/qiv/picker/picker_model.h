// The picker's model: everything its screens show, as one plain value that the run loop
// changes in response to keys. It reads no files, talks to no daemon and draws nothing.
//
// Cursors are plain indices that nothing keeps inside their lists; every lookup through
// one gives nothing when it is out of range, and nothing means no selection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/attach_records.h"
#include "qiv/picker/picker_rows.h"

namespace qiv::picker {

// The screen being shown.
enum class PickerStep : uint8_t { Kind, CreateAdapter, CreateId, PickExisting, Confirm, Resume };
std::string_view debug_name(PickerStep s);

// The groups of the endpoint list, in cycle order.
enum class Category : uint8_t { Project, Local, Subnet };
std::string_view debug_name(Category c);
// "{project} project", "Local node", "Subnet".
std::string title(Category c, std::string_view project);

// The status shown for a row (see display_status).
enum class DisplayStatus : uint8_t { Offline, Online, HarnessOnly, Controlled };
std::string_view debug_name(DisplayStatus s);
// "OFFLINE", "ONLINE", "ONLINE - HARNESS ONLY", "ONLINE + CONTROLLED".
std::string_view label(DisplayStatus s);

// An action of the confirm screen.
enum class ConfirmOption : uint8_t { Attach, Start, View, Take, Resume, ChangeAdapter, Instantiate, Fork, Shortcut };
std::string_view debug_name(ConfirmOption o);
std::string_view label(ConfirmOption o);  // "Attach now", ...; the shortcut's keeps "<id>" literally

// What a run does with the terminal: return headless, attach, or attach read-only.
enum class RunMode : uint8_t { Start, Attach, View };
std::string_view debug_name(RunMode m);

using AttachIntent = wire::AttachIntent;
std::string_view debug_name(AttachIntent i);  // "Viewer", "Control", "Take"

namespace outcome {
struct Run {
  std::string adapter;  // adapter selector
  std::string id;
  std::optional<std::string> resume;  // prior session to resume
  std::optional<std::string> cwd;     // the working directory that session recorded
  RunMode mode = RunMode::Attach;
  bool operator==(const Run&) const = default;
};
struct Attach {
  std::string id;
  AttachIntent intent = AttachIntent::Control;
  bool operator==(const Attach&) const = default;
};
struct Shortcut {
  std::string adapter;
  std::string id;
  std::optional<std::string> resume;
  RunMode mode = RunMode::Attach;
  bool operator==(const Shortcut&) const = default;
};
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};
}  // namespace outcome

// What a run of the picker ends with.
using PickerOutcome = std::variant<outcome::Run, outcome::Attach, outcome::Shortcut, outcome::Cancelled>;

// `Run { adapter: "a", id: "w1", resume: None, cwd: Some("/p"), mode: Attach }`, `Cancelled`.
std::string debug(const PickerOutcome& o);

// One registered adapter with its profile names.
struct AdapterProfiles {
  std::string name;
  std::vector<std::string> profiles;
  std::vector<std::string> local_profiles;
};

// One line of the create flow's adapter list: a bare adapter or one of its profiles.
struct AdapterChoice {
  std::string adapter;
  std::optional<std::string> profile;
  bool leaf = false;  // true for a profile line

  // The adapter selector: "{adapter}:{profile}", or the adapter alone.
  std::string label() const;
  bool operator==(const AdapterChoice&) const = default;
};

// Each adapter's bare entry, then its profiles, then its local profiles.
std::vector<AdapterChoice> adapter_tree(const std::vector<AdapterProfiles>& adapters);

// The cursor moved by `step`, clamped to the list; 0 for an empty list. Never wraps.
size_t step_cursor(size_t cursor, size_t length, int64_t step);

struct PickerModel {
  std::string project;
  std::vector<AdapterChoice> adapters;
  std::string id_text;
  std::vector<PickerRow> rows;
  std::string filter;
  std::optional<std::string> id_error;  // absent while id_text is valid (or not yet edited)
  std::optional<std::string> notice;    // shown on the confirm screen in place of its hint
  size_t kind_cursor = 0;               // 0 "Create new", 1 "Pick existing"
  size_t adapter_cursor = 0;
  size_t row_cursor = 0;  // into visible()
  size_t confirm_cursor = 0;
  size_t resume_cursor = 0;
  bool filtering = false;
  Category category = Category::Project;
  PickerStep step = PickerStep::PickExisting;

  // Opens on the create flow when either prefill is given, else on the endpoint list.
  // The prefilled id is not validated until its first edit; the adapter cursor lands on
  // the first entry whose label or adapter equals the prefill selector.
  static PickerModel make(std::string project, std::vector<AdapterChoice> adapters, std::vector<PickerRow> rows,
                          const std::optional<std::string>& prefill_adapter,
                          const std::optional<std::string>& prefill_id);

  // ---- queries ----
  // Indices into rows of the current category, by source then id (byte order), then, with
  // a filter, only the ids matching it, best first.
  std::vector<size_t> visible() const;
  const PickerRow* selected() const;
  const AdapterChoice* selected_adapter() const;
  std::vector<LedgerEntry> ledger_of_selected() const;
  std::optional<LedgerEntry> selected_ledger_entry() const;

  // ---- operations ----
  // The escape key: unwinds one screen; true when the picker is to end as cancelled.
  bool back();
  void choose_kind();
  void enter_confirm();
  void enter_resume();
  void choose_adapter();
  void reenter_create(bool keep_id);
  void id_push(char32_t c);
  void id_pop();
  void revalidate_id();
  void start_filter();
  void filter_push(char32_t c);
  void filter_pop();
  void cycle_category(int64_t step);
  void move_resume(int64_t step);

  // ---- choices and outcomes ----
  // The options for the selected row, in display order; empty without a selection.
  std::vector<ConfirmOption> confirm_options() const;
  // The outcome of confirming an option on the selected row; none for the options that
  // change screens instead (Resume, ChangeAdapter, Instantiate, Fork).
  std::optional<PickerOutcome> outcome_for(ConfirmOption option) const;
  // Bring an offline selected row up headless; none for an online one.
  std::optional<PickerOutcome> headless_outcome() const;
  // A non-empty valid id with the selected adapter entry's selector, attached.
  std::optional<PickerOutcome> create_outcome() const;
  // The ledger entry under the resume cursor, resumed headless or attached.
  std::optional<PickerOutcome> resume_outcome(bool headless) const;
};

// Offline; else Controlled when someone drives it; else Online unless it is a live agent
// whose terminal the broker does not hold (HarnessOnly).
DisplayStatus display_status(const PickerRow& row);

// "{project or trigger} - {local_stamp(ts)} (…{last 5 characters of the session id})".
std::string resume_title(const LedgerEntry& entry);
// An RFC 3339 time as local "%I:%M%p %m-%d-%Y" ("10:00AM 06-14-2026"); other text unchanged.
std::string local_stamp(std::string_view ts);

}  // namespace qiv::picker
