/*
 * Runs the two offline checks of an adapter: each loads the adapter's merged view by option name,
 * runs one of its programs, builds the whole report as a string and then gives a verdict whose
 * exit code is the return value. The digest check sends the extractor's output through the line
 * splitter, the projection and the renderer, and matches the lines with the projection's drop
 * report by line number. The translation check moves the sending end of a channel into the helper,
 * feeds the helper two records and drains the receiving end until a true commit, a closed channel
 * or the deadline.
 */
#include "qiv/adapter/digest_proof.h"

#include <unistd.h>

#include <set>

#include <fmt/format.h>

#include "daemon/session/digest_render.h"
#include "daemon/broker/translation.h"
#include "live/digest_source.h"
#include "platform/record.h"
#include "platform/utf8.h"
#include "runtime/manifest.h"
#include "runtime/registry_option.h"
#include "runtime/template.h"
#include "store/perch.h"
#include "term/projection.h"

namespace qiv::cli {
namespace {

// Fills `{session_id}` in both proofs when no --session is given.
constexpr std::string_view kProofSession = "proof-session";

// The extractor's output as it printed it: split at "\n", one "\r" before each dropped.
// A final line break ends the last line rather than opening an empty one.
std::vector<std::string> printed_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Blank lines are kept, so that index + 1 stays the line number the drop report uses:
  // "a\r\n\nb\n" gives "a", "" and "b".
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, since an empty one matches at every position and the
// loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

std::string machine_name() {
  if (auto name = perch::process_env("COMPUTERNAME")) return std::string(utf8::trim(*name));
  // The buffer is zeroed and gethostname is told one byte less than it holds, so the name stays
  // terminated even when it fills the space.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) return std::string(utf8::trim(host));
  return {};
}

// One report line for one command. The last return takes whatever is left to be a commit, and
// std::get throws otherwise, so a new alternative of KeyCmd needs its own branch above it.
std::string command_line(const translation::KeyCmd& cmd) {
  using namespace translation;
  if (const auto* k = std::get_if<KeyCmdKey>(&cmd)) {
    auto bytes = parse_key_name(k->key);
    if (!bytes) return fmt::format("  key   {} -> (unmapped — skipped at apply)\n", k->key);
    std::string hex;
    for (unsigned char b : *bytes) hex += fmt::format("{}{:02x}", hex.empty() ? "" : " ", b);
    return fmt::format("  key   {} -> [{}]\n", k->key, hex);
  }
  if (const auto* t = std::get_if<KeyCmdText>(&cmd)) return fmt::format("  text  {}\n", rec::debug_quote(t->text));
  if (const auto* d = std::get_if<KeyCmdDelay>(&cmd)) return fmt::format("  delay {}ms\n", d->delay_ms);
  return fmt::format("  commit {}\n", std::get<KeyCmdCommit>(cmd).commit);
}

}  // namespace

int digest_proof(const adapter_cmd::DigestProof& cmd, const AdapterEnv& env) {
  using namespace std::chrono_literals;
  auto view = registry::load_option(env.root, cmd.option);
  if (!view) {
    env.err(fmt::format("DIGEST_PROOF_FAIL:{}: {}\n", cmd.option, view.error().display()));
    return 1;
  }
  const manifest::Manifest& m = view->manifest;
  if (!m.digest) {
    env.err(fmt::format("DIGEST_PROOF_NO_SECTION:{}: adapter declares no [digest] extractor\n", cmd.option));
    return 2;
  }
  // A copy, so that --sample can replace the source while the loaded view stays as the manifest
  // gave it.
  manifest::Digest digest = *m.digest;
  if (cmd.sample) digest.source = *cmd.sample;
  runtime::Keys keys{{"id", cmd.option}, {"session_id", cmd.session.value_or(std::string(kProofSession))}};
  auto output = live::build_digest_output(digest, m.history ? &*m.history : nullptr, keys, 30s,
                                          registry::adapter_tree(env.root, view->record));
  if (!output) {
    env.err(fmt::format("DIGEST_PROOF_EXTRACT_FAIL:{}: {}\n", cmd.option, output.error().message()));
    if (!cmd.sample) env.err("  tip: pass --sample <log> to run against a real session log\n");
    env.err(
        "  tip: digest-proof fills {id} and {session_id} (use --session <id> to pin the session id); other keys are "
        "runtime-only and won't resolve here\n");
    return 1;
  }
  // The projection gets a span over this vector, and the report below indexes it again, so it has
  // to be a named value that outlives both uses.
  const auto lines = printed_lines(*output);
  auto projected = projection::project_lines(std::span<const std::string>(lines),
                                             manifest::effective_digest_options(m.digest));
  const auto& report = projected.report;
  // The numbers of the dropped lines, counted from 1, for the lookup while the parsed records are
  // listed.
  std::set<uint64_t> dropped;
  for (const auto& d : report.dropped) dropped.insert(d.line);

  std::string out = fmt::format("=== digest-proof: {} ===\n", cmd.option);
  out += fmt::format("parsed {} record(s), dropped {}\n", report.parsed, report.dropped.size());
  out += "\n--- parsed records ---\n";
  for (size_t i = 0; i < lines.size(); ++i)
    if (!utf8::trim(lines[i]).empty() && !dropped.contains(i + 1)) out += fmt::format("  {}\n", lines[i]);
  out += "\n--- rendered digest ---\n";
  std::string rendered = digesthub::render_transcript_digest(projected.turns);
  // Trimming serves only the test for emptiness; a digest with content is printed with its own
  // spacing.
  out += utf8::trim(rendered).empty() ? std::string(" (empty)\n\n") : rendered + "\n";
  if (!report.dropped.empty()) {
    out += "\n--- dropped lines ---\n";
    for (const auto& d : report.dropped) out += fmt::format("  line {}: {} — {}\n", d.line, d.text, d.reason.message());
  }
  env.out(out);

  // Drops decide before the parsed count does: nine good records and one dropped line still return
  // 1. Past this point nothing was dropped, so a parsed count of zero means there were no records
  // at all.
  if (!report.dropped.empty()) {
    env.err(fmt::format("DIGEST_PROOF_DROPS:{}: {} line(s) did not match the contract\n", cmd.option,
                        report.dropped.size()));
    return 1;
  }
  if (report.parsed > 0) {
    env.err(fmt::format("DIGEST_PROOF_OK:{}\n", cmd.option));
    return 0;
  }
  env.err(fmt::format("DIGEST_PROOF_EMPTY:{}: extractor produced no contract records (a silent-empty digest)\n",
                      cmd.option));
  return 1;
}

int translate_proof(const adapter_cmd::TranslateProof& cmd, const AdapterEnv& env, std::chrono::milliseconds window) {
  using namespace std::chrono_literals;
  auto view = registry::load_option(env.root, cmd.option);
  if (!view) {
    env.err(fmt::format("TRANSLATE_PROOF_FAIL:{}: {}\n", cmd.option, view.error().display()));
    return 1;
  }
  const auto& section = view->manifest.message_idle_translation_binary;
  if (!section) {
    env.err(fmt::format("TRANSLATE_PROOF_NO_SECTION:{}: adapter declares no [message-idle-translation-binary]\n",
                        cmd.option));
    return 2;
  }
  // The adapter's own tree first (a copied adapter carries its files), else the directory
  // it was registered from.
  auto program = runtime::resolve_program(section->path, registry::adapter_tree(env.root, view->record));
  // The error_code overload makes a path that cannot be examined count as absent instead of
  // throwing. The fallback path is not tested here.
  if (std::error_code ec; !std::filesystem::is_regular_file(program, ec))
    program = runtime::resolve_program(section->path, view->record.source_dir);
  const std::string session = cmd.session.value_or(std::string(kProofSession));
  // The option is filled in first and the session id second, over the result. Without --session,
  // an event holding "s={session_id}" is sent as "s=proof-session".
  const std::string envelope = replace_all(replace_all(cmd.event, "{id}", cmd.option), "{session_id}", session);

  // The sender is moved into the helper and no copy stays here, so this function cannot itself
  // keep the channel open while it waits.
  auto [tx, rx] = channel::make<translation::KeyCmd>();
  auto helper = translation::spawn_binary(program, std::move(tx));
  if (!helper) {
    env.err(fmt::format("TRANSLATE_PROOF_SPAWN_FAIL:{}: {}: {}\n", cmd.option, program.string(),
                        helper.error().message));
    return 1;
  }
  (void)translation::send_to_binary(**helper, translation::InitRecord{cmd.option, machine_name()});
  // Only the event's result decides; the init record's is discarded. The helper is already
  // running, so it is shut down before the early return.
  if (auto r = translation::send_to_binary(**helper, translation::EventRecord{envelope}); !r) {
    translation::shutdown_binary(**helper);
    env.err(fmt::format("TRANSLATE_PROOF_FEED_FAIL:{}: {}\n", cmd.option, r.error().message));
    return 1;
  }

  std::vector<translation::KeyCmd> commands;
  bool committed = false;
  // Fixed once, after both records are sent, on a clock that does not jump with the system time. A
  // helper that keeps emitting commands cannot push it back.
  const auto deadline = std::chrono::steady_clock::now() + window;
  while (!committed) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Waits for at most 250 ms, or for what is left: with 100 ms to go, it waits 100 ms. A wait
    // that ends without a command goes round to the deadline test, while a closed channel ends the
    // collection early. The template argument is needed because the two durations differ in type.
    auto got = rx.recv_timeout(std::min<std::chrono::steady_clock::duration>(250ms, deadline - now));
    if (auto* err = std::get_if<channel::RecvError>(&got)) {
      if (*err == channel::RecvError::Closed) break;
      continue;
    }
    auto& c = std::get<translation::KeyCmd>(got);
    // A commit of false is recorded like other commands and collection goes on. The flag is read
    // before the move below, because `commit` points into `c`.
    if (const auto* commit = std::get_if<translation::KeyCmdCommit>(&c); commit && commit->commit) committed = true;
    commands.push_back(std::move(c));
  }
  // The helper is stopped on every way out of the loop, before the report is written.
  translation::shutdown_binary(**helper);
  helper->reset();

  std::string out = fmt::format("=== translate-proof: {} ===\n", cmd.option);
  out += fmt::format("emitted {} command(s), commit: {}\n", commands.size(), committed ? "yes" : "no");
  out += "\n--- emitted keystroke commands ---\n";
  for (const auto& c : commands) out += command_line(c);
  env.out(out);

  // A true commit is itself stored among the commands, so an empty list also means that nothing
  // was committed. A helper that sends only the commit passes with one command.
  if (commands.empty()) {
    env.err(fmt::format("TRANSLATE_PROOF_EMPTY:{}: binary emitted no keystroke commands (a silent-empty "
                        "translation)\n",
                        cmd.option));
    return 1;
  }
  if (committed) {
    env.err(fmt::format("TRANSLATE_PROOF_OK:{}\n", cmd.option));
    return 0;
  }
  env.err(fmt::format("TRANSLATE_PROOF_NO_COMMIT:{}: binary emitted {} command(s) but never a terminating {{commit}} "
                      "— the broker would hit the commit deadline and FAULT\n",
                      cmd.option, commands.size()));
  return 1;
}

}  // namespace qiv::cli
