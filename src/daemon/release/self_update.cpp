#include "daemon/release/self_update.h"

#include <sys/utsname.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/program_pair.h"
#include "platform/json.h"
#include "platform/record.h"
#include "store/atomic.h"

#ifndef QIV_RELEASE_COUNTER
#define QIV_RELEASE_COUNTER 13
#endif
#ifndef QIV_SELF_RELEASE_REPO
#define QIV_SELF_RELEASE_REPO "qiv-core/qiv-core"
#endif

namespace qiv::self_update {

namespace fs = std::filesystem;

namespace {

// The channel `qiv update fetch --channel` accepted for what it staged, so that apply
// checks the staged release under the same channel.
Path accepted_channel_path(const Path& dir) { return dir / "accepted-channel"; }

std::optional<std::string> accepted_channel(const Path& dir) {
  auto text = file::read_all(accepted_channel_path(dir));
  if (!text) return std::nullopt;
  return *text;
}

}  // namespace

uint64_t built_release() { return QIV_RELEASE_COUNTER; }
std::string_view product_version() { return "0.13.0"; }
std::string_view self_release_repo() { return QIV_SELF_RELEASE_REPO; }
std::string releases_url() { return fmt::format("https://github.com/{}/releases", self_release_repo()); }

std::string applied_message(uint64_t counter, std::string_view version) {
  std::string sentence = version.empty() ? fmt::format("Updated qiv-core (release {}).", counter)
                                         : fmt::format("Updated qiv-core to v{}.", version);
  return fmt::format("{}\nChangelog: {}", sentence, releases_url());
}

std::string platform_name() {
  struct utsname u {};
  std::string arch = ::uname(&u) == 0 ? u.machine : "unknown";
  return arch + "-linux";
}

std::string asset_name(const release::UpdateSetMetadata& set, std::string_view platform) {
  if (auto it = set.artifacts.find(std::string(platform)); it != set.artifacts.end() && it->second.asset_name)
    return *it->second.asset_name;
  return fmt::format("qiv-{}", platform);
}

Path staged_dir(const Path& home) { return home / "releases"; }
Path keys_file(const Path& home) { return home / "identity" / "release-keys.json"; }

uint64_t running_version(const Path& home) {
  return std::max(built_release(), staged_update::applied_version(staged_dir(home)).value_or(0));
}

uint64_t known_version(const Path& home) {
  return std::max(running_version(home), staged_update::staged_version(staged_dir(home)).value_or(0));
}

uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool is_update_set(std::string_view metadata_json) {
  return rec::from_text<release::UpdateSetMetadata>(metadata_json).has_value();
}

namespace {

release::Result<release::ReleaseMetadata> check(const Path& home, const release::SignedRelease& rel,
                                                std::optional<std::string_view> artifact,
                                                const std::optional<std::string>& channel) {
  auto ring = release::load_keyring(keys_file(home));
  if (channel) ring.channel = *channel;
  const std::string platform = platform_name();
  release::ReleaseKeyring::Candidate c;
  c.release = &rel;
  c.update_set = is_update_set(rel.metadata_json);
  c.running_version = running_version(home);
  c.now_ms = now_ms();
  c.platform = platform;
  if (!artifact) return ring.verify_metadata(c);
  c.artifact = *artifact;
  return ring.verify_release(c);
}

}  // namespace

release::Result<release::ReleaseMetadata> check_offer(const Path& home, const release::SignedRelease& rel,
                                                      const std::optional<std::string>& channel) {
  return check(home, rel, std::nullopt, channel);
}

release::Result<release::ReleaseMetadata> check_release(const Path& home, const release::SignedRelease& rel,
                                                        std::string_view artifact,
                                                        const std::optional<std::string>& channel) {
  return check(home, rel, artifact, channel);
}

std::expected<release::ReleaseMetadata, std::string> stage(const Path& home, const release::SignedRelease& rel,
                                                           std::string_view artifact,
                                                           const std::optional<std::string>& channel) {
  auto meta = check_release(home, rel, artifact, channel);
  if (!meta) return std::unexpected(meta.error().message());
  const Path dir = staged_dir(home);
  if (auto made = file::create_dirs(dir); !made) return std::unexpected(made.error().message);
  // What was staged before goes first: a half-written stage never reads as complete.
  std::error_code ec;
  fs::remove(staged_update::release_path(dir), ec);
  fs::remove(staged_update::single_artifact_path(dir), ec);
  fs::remove_all(dir / "artifacts", ec);
  fs::remove(accepted_channel_path(dir), ec);
  const Path target = is_update_set(rel.metadata_json) ? staged_update::artifact_path(dir, platform_name())
                                                       : staged_update::single_artifact_path(dir);
  if (auto made = file::create_dirs(target.parent_path()); !made) return std::unexpected(made.error().message);
  if (auto w = atomic::write_atomic(target, artifact, 0600); !w) return std::unexpected(w.error().message);
  if (channel)
    if (auto w = atomic::write_atomic(accepted_channel_path(dir), *channel, 0600); !w)
      return std::unexpected(w.error().message);
  auto text = json_compact_lossy(rec::to_json(rel));
  if (auto w = atomic::write_atomic(staged_update::release_path(dir), text, 0600); !w)
    return std::unexpected(w.error().message);
  return *meta;
}

void record_outcome(const Path& home, std::string_view outcome) {
  Json v = Json::object();
  v["outcome"] = std::string(outcome);
  (void)file::create_dirs(staged_dir(home));
  (void)atomic::write_atomic(staged_update::last_outcome_path(staged_dir(home)), json_compact_lossy(v));
}

std::expected<Applied, ApplyFailure> apply(const Path& home, const Path& program) {
  const Path dir = staged_dir(home);
  auto staged = staged_update::load(dir);
  if (!staged) return std::unexpected(ApplyFailure{ApplyError::NothingStaged, "no complete staged update"});
  const std::string platform = platform_name();
  auto artifact = staged->kind == staged_update::Kind::Set ? file::read_all(staged_update::artifact_path(dir, platform))
                                                           : staged_update::read_single_artifact(dir);
  if (!artifact) {
    std::string why = release::ReleaseError{release::ReleaseError::Kind::NoArtifactForPlatform, platform}.message();
    record_outcome(home, "rejected: " + why);
    return std::unexpected(ApplyFailure{ApplyError::Rejected, why});
  }
  auto meta = check_release(home, staged->release, *artifact, accepted_channel(dir));
  if (!meta) {
    record_outcome(home, "rejected: " + meta.error().message());
    return std::unexpected(ApplyFailure{ApplyError::Rejected, meta.error().message()});
  }
  // Beside the program, so the rename stays on one file system and is atomic.
  if (auto w = atomic::write_atomic(program, *artifact, 0755); !w) {
    record_outcome(home, "install failed: " + w.error().message);
    return std::unexpected(ApplyFailure{ApplyError::Install, w.error().message});
  }
  // The release is one whole program: a companion of the program it replaced
  // (program_pair.h) belongs to the old build and goes with it.
  std::error_code gone;
  std::filesystem::remove(program_pair::companion_of(program.string()), gone);
  Json applied = Json::object();
  applied["version"] = meta->version;
  applied["product_version"] = meta->product_version;
  applied["applied_at_ms"] = now_ms();
  (void)atomic::write_atomic(staged_update::applied_path(dir), json_compact_lossy(applied));
  record_outcome(home, "applied");
  return Applied{*meta, program};
}

}  // namespace qiv::self_update
