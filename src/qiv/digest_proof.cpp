/*
 * Runs an adapter's digest extractor once and judges its lines against the digest contract. The
 * steps run in order, from loading the manifest through extraction to projection, and the first
 * one that fails prints its own result line and ends with status 1. Success needs at least one
 * parsed record and no dropped line.
 */
#include "qiv/digest_proof.h"

#include <fmt/format.h>

#include "live/digest_source.h"
#include "runtime/manifest.h"
#include "runtime/registry_option.h"
#include "term/projection.h"

namespace qiv::cli {

int digest_proof(const adapter_cmd::DigestProof& cmd, const AdapterEnv& env) {
  using namespace std::chrono_literals;
  auto view = registry::load_option(env.root, cmd.option);
  if (!view) {
    env.err(fmt::format("DIGEST_PROOF_FAIL:{}: {}\n", cmd.option, view.error().display()));
    return 1;
  }
  const manifest::Manifest& m = view->manifest;
  if (!m.digest) {
    env.err(fmt::format("DIGEST_PROOF_NO_DIGEST:{}: the adapter declares no [digest] table\n", cmd.option));
    return 1;
  }
  // A copy, so that --sample replaces the log source for this run while the loaded manifest stays
  // as declared.
  manifest::Digest digest = *m.digest;
  if (cmd.sample) digest.source = *cmd.sample;
  runtime::Keys keys{{"id", view->record.name}, {"session_id", cmd.session.value_or("proof-session")}};
  auto lines = live::build_digest(digest, m.history ? &*m.history : nullptr, keys, 30s,
                                  registry::adapter_tree(env.root, view->record));
  if (!lines) {
    env.err(fmt::format("DIGEST_PROOF_EXTRACT_FAIL:{}: {}\n", cmd.option, lines.error().message()));
    return 1;
  }
  auto projected = projection::project_lines(std::span<const std::string>(*lines),
                                             manifest::effective_digest_options(m.digest));
  const auto& report = projected.report;
  // Drops are tested before emptiness: three lines that all fail the contract report DROPS with 3,
  // not EMPTY. One bad line among good ones is enough to fail.
  if (!report.dropped.empty()) {
    for (const auto& d : report.dropped)
      env.out(fmt::format("line {}: {}: {}\n", d.line, d.reason.message(), d.text));
    env.err(fmt::format("DIGEST_PROOF_DROPS:{}: {} line(s) did not match the contract\n", cmd.option,
                        report.dropped.size()));
    return 1;
  }
  if (report.parsed == 0) {
    env.err(fmt::format("DIGEST_PROOF_EMPTY:{}: extractor produced no contract records (a silent-empty digest)\n",
                        cmd.option));
    return 1;
  }
  env.err(fmt::format("DIGEST_PROOF_OK:{}\n", cmd.option));
  return 0;
}

}  // namespace qiv::cli
