/*
 * Turns one local endpoint's records into a text digest and a JSON object, and prints one of the
 * two. gather collects the transcript lines, the context entries and the projection options;
 * digest_snapshot projects them once and builds both forms from that single view. endpoint_digest
 * checks the id, prints a first snapshot and, when following, takes a new one on each tick and
 * compares it with the last one printed. That last snapshot is the only state carried between
 * ticks; everything else is read again.
 */
#include "qiv/endpoint/endpoint_digest.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "daemon/session/digest_render.h"
#include "live/digest_source.h"
#include "platform/file.h"
#include "platform/io.h"
#include "platform/json.h"
#include "proto/identity.h"
#include "qiv/api/api_auth.h"
#include "runtime/manifest.h"
#include "runtime/registry_option.h"
#include "store/history.h"
#include "store/info.h"
#include "store/perch.h"
#include "term/projection.h"

namespace qiv::cli {
namespace {

namespace fs = std::filesystem;
using api::print_err;
using projection::DigestItem;

constexpr size_t kContextEntries = 5;

// A file that cannot be read gives no lines. The final line break adds no empty line: "a\n\nb\n"
// gives "a", "" and "b", because start then equals the size and the loop ends.
std::vector<std::string> file_lines(const fs::path& p) {
  std::vector<std::string> lines;
  auto text = file::read_all(p);
  if (!text) return lines;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    lines.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

struct Sources {
  std::vector<std::string> transcript;  // contract lines
  std::vector<DigestItem> context;      // the newest entries, oldest first
  projection::DigestOptions options;
};

Sources gather(std::string_view id, const fs::path& dir, const info::InfoJson& rec) {
  using namespace std::chrono_literals;
  Sources s;
  // Stays false without an adapter, a loadable manifest, a digest section or a successful
  // extractor run. An extractor that succeeds with no lines still counts, so pushed records are
  // never mixed into its result.
  bool extracted = false;
  if (rec.adapter && !rec.adapter->empty()) {
    const fs::path adapters = perch::adapters_dir();
    if (auto view = registry::load_option(adapters, *rec.adapter); view && view->manifest.digest) {
      const auto& m = view->manifest;
      // Set before the extractor runs, so the pushed records used after a failure are projected
      // under the adapter's options too.
      s.options = manifest::effective_digest_options(m.digest);
      runtime::Keys keys{{"id", std::string(id)}};
      if (!rec.session_id.empty()) keys.emplace("session_id", rec.session_id);
      auto lines = live::build_digest(*m.digest, m.history ? &*m.history : nullptr, keys, 30s,
                                      registry::adapter_tree(adapters, view->record));
      if (lines) {
        s.transcript = std::move(*lines);
        extracted = true;
      } else {
        print_err(fmt::format("DIGEST_SOURCE_WARN:{}: {}\n", id, lines.error().message()));
      }
    }
  }
  // Read even after a successful extraction, since the context entries come only from this log.
  for (const auto& line : file_lines(dir / history::DIGEST_LOG)) {
    if (projection::parse_record(line)) {
      if (!extracted) s.transcript.push_back(line);
      // A contract record is skipped here whether or not it was used, so it is never tried as a
      // context entry.
      continue;
    }
    auto entry = rec::from_text<history::ContextEntry>(line);
    if (!entry) continue;
    s.context.push_back(DigestItem{DigestItem::Entry{entry->context_kind, entry->body, entry->ts}});
  }
  // With seven entries the first two go. The size test also keeps end() - 5 from pointing before
  // begin().
  if (s.context.size() > kContextEntries) s.context.erase(s.context.begin(), s.context.end() - kContextEntries);
  return s;
}

// The object's one key names the kind of item. Optional notes are left out when absent, and an
// entry's note, which gather fills with the time stamp, appears as "ts".
Json item_json(const DigestItem& item) {
  Json j = Json::object();
  if (const auto* a = std::get_if<DigestItem::Agent>(&item.value)) {
    j["agent"] = a->text;
  } else if (const auto* t = std::get_if<DigestItem::Tools>(&item.value)) {
    Json calls = Json::array();
    for (const auto& c : t->calls) calls.push_back(Json{{"name", c.name}, {"arg", c.arg}});
    j["tools"] = calls;
  } else if (const auto* m = std::get_if<DigestItem::Marker>(&item.value)) {
    j["marker"] = Json{{"label", m->label}};
    if (m->note) j["marker"]["note"] = *m->note;
  } else if (const auto* e = std::get_if<DigestItem::Entry>(&item.value)) {
    j["entry"] = Json{{"label", e->label}, {"text", e->text}};
    if (e->note) j["entry"]["ts"] = *e->note;
  }
  return j;
}

bool write_out(std::string_view s) { return fd_write_all(STDOUT_FILENO, s.data(), s.size()).has_value(); }

}  // namespace

DigestSnapshot digest_snapshot(std::string_view id) {
  const fs::path dir = perch::resolve_perch_path(id, perch::ParentHint::Infer());
  auto rec = info::read_info(dir);
  DigestSnapshot snap;
  if (!rec) return snap;
  Sources s = gather(id, dir, *rec);
  auto projected = projection::project_lines(std::span<const std::string>(s.transcript), s.options);
  std::vector<projection::DigestTurn> view = std::move(projected.turns);
  // The context entries become a last turn without input, which the JSON shows as "input": null.
  if (!s.context.empty()) view.push_back({std::nullopt, s.context});
  snap.text = digesthub::render_transcript_digest(view);

  Json turns = Json::array();
  for (const auto& t : view) {
    Json items = Json::array();
    for (const auto& i : t.items) items.push_back(item_json(i));
    Json turn = Json::object();
    turn["input"] = t.input ? Json(*t.input) : Json(nullptr);
    turn["items"] = items;
    turns.push_back(turn);
  }
  Json j = Json::object();
  j["id"] = std::string(id);
  j["session_id"] = rec->session_id;
  j["turns"] = turns;
  j["parsed"] = projected.report.parsed;
  j["dropped"] = projected.report.dropped.size();
  snap.json = json_compact_lossy(j);
  return snap;
}

int endpoint_digest(std::string_view id, bool follow, bool json) {
  // Tested ahead of the id rule, so a qualified id gets LOCAL_ONLY and status 1 whatever that rule
  // says of it.
  if (id.find_first_of("@:") != std::string_view::npos) {
    print_err(fmt::format("LOCAL_ONLY:{} — digest reads this node's endpoints only\n", id));
    return 1;
  }
  if (auto valid = validate_endpoint_id(id); !valid) {
    print_err(fmt::format("ERROR: invalid endpoint id: {}\n", valid.error().message()));
    return 2;
  }
  const fs::path dir = perch::resolve_perch_path(id, perch::ParentHint::Infer());
  if (!info::read_info(dir)) {
    print_err(fmt::format("NO_PERCH:{} — no perch of this id on this node\n", id));
    return 1;
  }
  DigestSnapshot last = digest_snapshot(id);
  if (json) {
    if (!write_out(last.json + "\n")) return 0;
  } else if (last.text.empty()) {
    print_err(fmt::format("(empty digest for {} — no transcript records yet)\n", id));
  } else if (!write_out(last.text)) {
    return 0;
  }
  if (!follow) return 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (!info::read_info(dir)) {
      print_err(fmt::format("DIGEST_END:{} (perch gone)\n", id));
      return 0;
    }
    DigestSnapshot now = digest_snapshot(id);
    // The JSON decides in text mode too, as it also carries the session id and the record counts.
    if (now.json == last.json) continue;
    bool ok;
    // If "ab\n" grew to "ab\ncd\n", only "cd\n" is written. An empty earlier digest is a prefix of
    // any text, so the first records appear without the refresh line.
    if (json) ok = write_out(now.json + "\n");
    else if (now.text.starts_with(last.text)) ok = write_out(std::string_view(now.text).substr(last.text.size()));
    else ok = write_out("── /refresh ──\n" + now.text);
    if (!ok) return 0;  // the reader went away
    last = std::move(now);
  }
}

}  // namespace qiv::cli
