/*
 * Checks, stages and installs releases of the program under a home directory. stage verifies a
 * downloaded release and writes it to the staging directory; apply loads it from there, verifies
 * it again and replaces the program file, alone or together with its companion. Both go through
 * check, which builds a fresh keyring from the key file and sets the candidate against the running
 * version and the clock. The two calls share state only through files: the staged release and
 * artifacts, the accepted channel, the applied record and the last outcome.
 */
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
// The number releases are ordered by, and the floor for running_version: a build with 13 refuses
// releases 13 and below even when nothing has been applied yet.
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

// Empty when stage was given no channel; check then keeps the keyring's own. The text is used
// exactly as stored, with no trimming.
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

// With version "0.13.0" the sentence is "Updated qiv-core to v0.13.0."; with an empty one, the
// counter stands in, as in "(release 13)".
std::string applied_message(uint64_t counter, std::string_view version) {
  std::string sentence = version.empty() ? fmt::format("Updated qiv-core (release {}).", counter)
                                         : fmt::format("Updated qiv-core to v{}.", version);
  return fmt::format("{}\nChangelog: {}", sentence, releases_url());
}

// Gives, for example, "x86_64-linux", or "unknown-linux" should uname fail. The result must equal
// a key in the set's artifacts, and it also names the staged file.
std::string platform_name() {
  struct utsname u {};
  std::string arch = ::uname(&u) == 0 ? u.machine : "unknown";
  return arch + "-linux";
}

// Always yields a name: without an entry, or without an asset_name in it, "x86_64-linux" becomes
// "qiv-x86_64-linux". front_asset_name instead returns nothing when the set has no front entry, so
// a caller can tell that there is none.
std::string asset_name(const release::UpdateSetMetadata& set, std::string_view platform) {
  if (auto it = set.artifacts.find(std::string(platform)); it != set.artifacts.end() && it->second.asset_name)
    return *it->second.asset_name;
  return fmt::format("qiv-{}", platform);
}

std::string front_key(std::string_view platform) { return fmt::format("{}-front", platform); }

std::optional<std::string> front_asset_name(const release::UpdateSetMetadata& set, std::string_view platform) {
  const std::string key = front_key(platform);
  auto it = set.artifacts.find(key);
  if (it == set.artifacts.end()) return std::nullopt;
  return it->second.asset_name.value_or(fmt::format("qiv-{}", key));
}

Path staged_dir(const Path& home) { return home / "releases"; }
Path keys_file(const Path& home) { return home / "identity" / "release-keys.json"; }

// The higher of the built-in counter and the applied record: built 13 with 14 applied gives 14. So
// a process still running the old build after an update already counts the new release as its own.
uint64_t running_version(const Path& home) {
  return std::max(built_release(), staged_update::applied_version(staged_dir(home)).value_or(0));
}

// Also counts a release that is staged but not applied. check must not use this one: a staged 14
// would then be refused at apply as no newer than itself.
uint64_t known_version(const Path& home) {
  return std::max(running_version(home), staged_update::staged_version(staged_dir(home)).value_or(0));
}

uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as 0; cast to unsigned, a negative count would become a huge
  // time and every release would look expired.
  return since.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Text that parses as neither kind also gives false; verify_metadata then tries it as a single
// release and reports it Malformed.
bool is_update_set(std::string_view metadata_json) {
  return rec::from_text<release::UpdateSetMetadata>(metadata_json).has_value();
}

namespace {

// The one path by which releases are judged here. Without an artifact only the metadata is
// checked; an empty artifact is still an artifact and has its digest compared. A given channel
// replaces the keyring's pinned one for this call only. `platform` picks the entry of a set, which
// is how a front is checked under its own key.
release::Result<release::ReleaseMetadata> check(const Path& home, const release::SignedRelease& rel,
                                                std::optional<std::string_view> artifact,
                                                const std::optional<std::string>& channel,
                                                const std::string& platform = platform_name()) {
  auto ring = release::load_keyring(keys_file(home));
  if (channel) ring.channel = *channel;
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

// A static program that would be installed alone could open no shared library: the
// HTTP library and the QR encoder would be out of reach.
std::optional<std::string> lone_static(std::string_view artifact, const std::optional<std::string_view>& front) {
  // Returns the reason to refuse, or nothing when the program may be installed.
  if (front || !program_pair::image_is_static(artifact)) return std::nullopt;
  return fmt::format(
      "the release's program for {} is linked statically and the release carries no companion for it: installed "
      "alone it could not load the HTTP library or the QR encoder",
      platform_name());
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

// All checks come before the first removal, so a refused release leaves the earlier stage as it
// was. A front counts only with an update set, where it has its own signed digest; for a single
// release it is neither checked nor stored.
std::expected<release::ReleaseMetadata, std::string> stage(const Path& home, const release::SignedRelease& rel,
                                                           std::string_view artifact,
                                                           const std::optional<std::string>& channel,
                                                           std::optional<std::string_view> front) {
  auto meta = check_release(home, rel, artifact, channel);
  if (!meta) return std::unexpected(meta.error().message());
  const bool set = is_update_set(rel.metadata_json);
  if (front && set)
    if (auto ok = check(home, rel, *front, channel, front_key(platform_name())); !ok)
      return std::unexpected(ok.error().message());
  // For a single release the front is passed as absent, since it will not be staged: a static
  // program is then refused even if the caller supplied one.
  if (auto why = lone_static(artifact, set ? front : std::optional<std::string_view>{})) return std::unexpected(*why);
  const Path dir = staged_dir(home);
  if (auto made = file::create_dirs(dir); !made) return std::unexpected(made.error().message);
  // What was staged before goes first: a half-written stage never reads as complete.
  std::error_code ec;
  // Errors of these removals are dropped; a file that does not exist is the usual case on a first
  // stage.
  fs::remove(staged_update::release_path(dir), ec);
  fs::remove(staged_update::single_artifact_path(dir), ec);
  fs::remove_all(dir / "artifacts", ec);
  fs::remove(accepted_channel_path(dir), ec);
  const Path target = set ? staged_update::artifact_path(dir, platform_name()) : staged_update::single_artifact_path(dir);
  if (auto made = file::create_dirs(target.parent_path()); !made) return std::unexpected(made.error().message);
  // The front is written before the main artifact, and the release record after both, so a failure
  // in between ends without a new record.
  if (front && set)
    if (auto w = atomic::write_atomic(staged_update::artifact_path(dir, front_key(platform_name())), *front, 0600); !w)
      return std::unexpected(w.error().message);
  if (auto w = atomic::write_atomic(target, artifact, 0600); !w) return std::unexpected(w.error().message);
  // Written only when a channel was given; the old one was removed above, so an earlier choice
  // cannot carry over to this release.
  if (channel)
    if (auto w = atomic::write_atomic(accepted_channel_path(dir), *channel, 0600); !w)
      return std::unexpected(w.error().message);
  auto text = json_compact_lossy(rec::to_json(rel));
  if (auto w = atomic::write_atomic(staged_update::release_path(dir), text, 0600); !w)
    return std::unexpected(w.error().message);
  return *meta;
}

// Best effort: a failure to write the outcome is ignored and does not change what apply returns.
void record_outcome(const Path& home, std::string_view outcome) {
  Json v = Json::object();
  v["outcome"] = std::string(outcome);
  (void)file::create_dirs(staged_dir(home));
  (void)atomic::write_atomic(staged_update::last_outcome_path(staged_dir(home)), json_compact_lossy(v));
}

namespace {

// Beside the program, so the rename stays on one file system and is atomic. The
// companion of the program it replaced (program_pair.h) belongs to the old build and
// goes with it.
IoResult<> install_alone(const Path& program, std::string_view whole) {
  // The companion is removed only after the new program is in place; if the write fails, the old
  // pair is still together.
  if (auto w = atomic::write_atomic(program, whole, 0755); !w) return w;
  std::error_code gone;
  fs::remove(program_pair::companion_of(program.string()), gone);
  return {};
}

// Both files are written whole before either is renamed, the companion first: until the
// front is renamed too, the old front finds a companion of another build and runs every
// command itself.
IoResult<> install_pair(const Path& program, std::string_view whole, std::string_view front) {
  // The roles are easy to swap: the whole program goes to the companion's path, while the front
  // takes the program's own path, the one users start.
  const Path companion = program_pair::companion_of(program.string());
  const Path companion_new = companion.string() + ".update", front_new = program.string() + ".update";
  auto cleanup = [&] {
    std::error_code ec;
    fs::remove(companion_new, ec);
    fs::remove(front_new, ec);
  };
  for (auto [path, bytes] : {std::pair{companion_new, whole}, std::pair{front_new, front}})
    if (auto w = atomic::write_atomic(path, bytes, 0755); !w) {
      cleanup();
      return w;
    }
  if (auto r = atomic::rename_with_retry(companion_new, companion); !r) {
    cleanup();
    return r;
  }
  // If this rename fails the companion has already been replaced and is not put back; cleanup then
  // removes only the front's temporary file.
  if (auto r = atomic::rename_with_retry(front_new, program); !r) {
    cleanup();
    return r;
  }
  return {};
}

}  // namespace

// Verifies anew instead of relying on stage, because the key file, the clock and the running
// version may have changed since. Each artifact is read once into memory, and those same bytes are
// checked and then installed. With nothing staged no outcome is recorded; later failures record
// one before returning.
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
  // The front of the same build, when the release carries one and it was staged (a
  // release pulled from a peer that holds only the whole program comes without).
  std::optional<std::string> front;
  // A missing front file is no error and leads to install_alone, provided lone_static allows it; a
  // front that is present but fails its check rejects the whole update.
  if (staged->kind == staged_update::Kind::Set)
    if (auto f = file::read_all(staged_update::artifact_path(dir, front_key(platform)))) {
      if (auto ok = check(home, staged->release, *f, accepted_channel(dir), front_key(platform)); !ok) {
        record_outcome(home, "rejected: " + ok.error().message());
        return std::unexpected(ApplyFailure{ApplyError::Rejected, ok.error().message()});
      }
      front = std::move(*f);
    }
  if (auto why = lone_static(*artifact, front)) {
    record_outcome(home, "rejected: " + *why);
    return std::unexpected(ApplyFailure{ApplyError::Rejected, *why});
  }
  if (auto done = front ? install_pair(program, *artifact, *front) : install_alone(program, *artifact); !done) {
    record_outcome(home, "install failed: " + done.error().message);
    return std::unexpected(ApplyFailure{ApplyError::Install, done.error().message});
  }
  // Written only after the install succeeded, so a failed one leaves the applied record as it was.
  // The staged files are left in place.
  Json applied = Json::object();
  applied["version"] = meta->version;
  applied["product_version"] = meta->product_version;
  applied["applied_at_ms"] = now_ms();
  (void)atomic::write_atomic(staged_update::applied_path(dir), json_compact_lossy(applied));
  record_outcome(home, "applied");
  return Applied{*meta, program};
}

}  // namespace qiv::self_update
