/*
 * Picks at most one keyword hint for a message and remembers it for the session. api_hint reads
 * the message from standard input, and select_and_mark_hint walks the entries in manifest order,
 * skipping those whose hint_key is in the session's seen file. The chosen key is saved before the
 * line is returned for printing.
 */
#include "qiv/api/hint.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "platform/file.h"
#include "platform/siphash.h"
#include "qiv/api/api_logs.h"
#include "qiv/api/api_auth.h"
#include "store/atomic.h"
#include "store/perch.h"

namespace qiv::api {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SEEN_FILE = "hints-seen";

// A missing file gives an empty set. `aa\nbb` gives two keys; a trailing newline would add an
// empty one, which matches no 16-digit key.
std::set<std::string> read_seen(const fs::path& dir) {
  std::set<std::string> seen;
  auto text = file::read_all(dir / SEEN_FILE);
  if (!text) return seen;
  size_t start = 0;
  for (;;) {
    size_t nl = text->find('\n', start);
    seen.insert(text->substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return seen;
}

}  // namespace

std::string hint_key(const manifest::Hint& h) {
  // Laid out as a derived hash lays out a struct: a length before the list, 0xff after
  // each text, one byte for the flag.
  siphash::Hasher hs(0, 0, 1, 3);
  // Any change to this layout changes the keys, so hints already seen would show again. The 0xff
  // marks keep the lists {ab, c} and {a, bc} apart.
  hs.write_u64(h.keywords.size());
  for (const auto& k : h.keywords) {
    hs.write(k);
    hs.write("\xff");
  }
  hs.write(h.text);
  hs.write("\xff");
  // The explicit length matters: "\x00" read as a C string would be empty.
  hs.write(h.regex ? std::string_view("\x01", 1) : std::string_view("\x00", 1));
  return fmt::format("{:016x}", hs.finish());
}

std::optional<std::string> select_and_mark_hint(std::string_view adapter, const std::vector<manifest::Hint>& hints,
                                                const fs::path& session_dir, std::string_view message) {
  auto seen = read_seen(session_dir);
  for (const auto& h : hints) {
    std::string key = hint_key(h);
    // Two identical entries share a key, so showing one also silences the other.
    if (seen.count(key)) continue;
    auto kw = h.matches(message);
    if (!kw) continue;
    seen.insert(key);
    std::string content;
    // The whole set is rewritten in sorted order with newlines only between keys; the address test
    // spots the first.
    for (const auto& k : seen) {
      if (&k != &*seen.begin()) content += '\n';
      content += k;
    }
    std::error_code ec;
    fs::create_directories(session_dir, ec);
    (void)atomic::write_atomic(session_dir / SEEN_FILE, content);
    return fmt::format("keyword hint for QIV adapter {}: \"{}\"-->{}", adapter, *kw, h.text);
  }
  return std::nullopt;
}

int api_hint(const AgentCtx& ctx, std::string_view session) {
  if (ctx.empty()) {
    print_err("NO_MANIFEST: hint needs --manifest\n");
    return 1;
  }
  const auto& hints = ctx.manifest->hints;
  // Without hints, standard input is not read at all.
  if (hints.empty()) return 0;
  std::string message = api::read_stdin_bytes().value_or("");
  if (message.empty()) return 0;
  if (auto line = select_and_mark_hint(ctx.manifest->adapter.name, hints, perch::sessions_dir(session), message)) {
    std::string out = *line + "\n";
    (void)fd_write_all(STDOUT_FILENO, out.data(), out.size());
  }
  return 0;
}

}  // namespace qiv::api
