/*
 * Runs an adapter's translation helper once against a sample event and reports what it answers.
 * The path goes from the adapter's record to its declared program, to the filled-in envelope, to
 * the started helper and then to a receive loop that gathers commands from a channel. The listing
 * goes to env.out, while failures and the final verdict, even a good one, go to env.err. The exit
 * code is 0 only for a sequence with a true commit, 2 when the adapter declares no such section
 * and 1 for the other failures.
 */
#include "qiv/translate_proof.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "daemon/translation.h"
#include "platform/record.h"
#include "platform/utf8.h"
#include "runtime/manifest.h"
#include "runtime/registry_option.h"
#include "runtime/registry_record.h"
#include "runtime/template.h"

namespace qiv::cli {
namespace {

// The search resumes behind the inserted text, so a replacement containing `from` is not replaced
// again: "a" to "aa" turns "aba" into "aabaa" and ends. `from` must not be empty, as an empty
// match is found at each position and the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Shows one command as a line of the listing. A key name that does not parse is shown as unmapped
// and does not fail the proof.
std::string command_line(const translation::KeyCmd& k) {
  using namespace translation;
  if (const auto* key = std::get_if<KeyCmdKey>(&k)) {
    auto bytes = parse_key_name(key->key);
    if (!bytes) return fmt::format("  key   {} -> (unmapped — skipped at apply)\n", key->key);
    std::string hex;
    // Read as unsigned char so that a byte above 7f prints as two digits, such as e9, and not as a
    // negative number.
    for (unsigned char b : *bytes) hex += (hex.empty() ? "" : " ") + fmt::format("{:02x}", b);
    return fmt::format("  key   {} -> [{}]\n", key->key, hex);
  }
  if (const auto* t = std::get_if<KeyCmdText>(&k)) return fmt::format("  text  {}\n", rec::debug_quote(t->text));
  if (const auto* d = std::get_if<KeyCmdDelay>(&k)) return fmt::format("  delay {}ms\n", d->delay_ms);
  // Only a commit is left at this point; std::get throws if KeyCmd ever gains another alternative
  // without a branch above.
  return fmt::format("  commit {}\n", std::get<KeyCmdCommit>(k).commit ? "true" : "false");
}

}  // namespace

int translate_proof(const adapter_cmd::TranslateProof& cmd, const AdapterEnv& env) {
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
  const auto program = runtime::resolve_program(section->path, std::filesystem::path(view->record.source_dir));
  std::string envelope = replace_all(cmd.event, "{id}", cmd.option);
  envelope = replace_all(envelope, "{session_id}", cmd.session.value_or("proof-session"));

  auto [tx, rx] = channel::make<translation::KeyCmd>();
  // The sender is moved into the helper and no copy stays here, so the receiver can report Closed
  // once the helper's side is gone.
  auto helper = translation::spawn_binary(program, std::move(tx));
  if (!helper) {
    env.err(fmt::format("TRANSLATE_PROOF_SPAWN_FAIL:{}: {}: {}\n", cmd.option, program.string(),
                        helper.error().message));
    return 1;
  }
  const char* host = std::getenv("COMPUTERNAME");
  // Without COMPUTERNAME in the environment the node name is empty, and the proof goes on.
  std::string node(host ? utf8::trim(host) : std::string_view());
  (void)translation::send_to_binary(**helper, translation::InitRecord{cmd.option, node});
  // The event must follow the init record. The result of the init send is dropped, while a failure
  // to send the event ends the proof.
  if (auto fed = translation::send_to_binary(**helper, translation::EventRecord{envelope}); !fed) {
    env.err(fmt::format("TRANSLATE_PROOF_FEED_FAIL:{}: {}\n", cmd.option, fed.error().message));
    return 1;
  }
  std::vector<translation::KeyCmd> got;
  bool committed = false;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!committed) {
    auto left = end - std::chrono::steady_clock::now();
    if (left <= 0s) break;
    // Waits in slices of at most 250ms, cut to the time left: with 100ms to go it waits 100ms, so
    // the last slice does not overrun the deadline. A timeout just starts the next round. The type
    // is spelled out because std::min needs both arguments to have the same one.
    auto r = rx.recv_timeout(std::min<std::chrono::steady_clock::duration>(left, 250ms));
    if (auto* k = std::get_if<translation::KeyCmd>(&r)) {
      // Looks at the command before it is moved into the list. A commit with the value false is
      // listed but does not end the loop.
      if (const auto* c = std::get_if<translation::KeyCmdCommit>(k); c && c->commit) committed = true;
      got.push_back(std::move(*k));
    } else if (std::get<channel::RecvError>(r) == channel::RecvError::Closed) {
      break;
    }
  }
  helper->reset();  // closes its input and ends it

  std::string text = fmt::format("=== translate-proof: {} ===\n", cmd.option);
  text += fmt::format("emitted {} command(s), commit: {}\n", got.size(), committed ? "yes" : "no");
  text += "\n--- emitted keystroke commands ---\n";
  for (const auto& k : got) text += command_line(k);
  env.out(text);
  // A true commit is itself stored in the list, so an empty list implies no commit. A helper that
  // sends nothing but a commit passes with 1 command.
  if (got.empty()) {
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
                      cmd.option, got.size()));
  return 1;
}

}  // namespace qiv::cli
