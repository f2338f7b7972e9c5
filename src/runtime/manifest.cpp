/*
 * Turns TOML text or an in-memory tree into a Manifest, carrying reader and validation failures
 * alike as ManifestError. Text is validated on the way in, while a tree is only read, so a caller
 * of from_value that needs the cross-table checks has to call validate itself.
 */
#include "runtime/manifest.h"

namespace qiv::manifest {

std::string ManifestError::display() const {
  switch (kind) {
    case Kind::Parse: return "manifest parse error: " + detail;
    case Kind::Validation: return "manifest invalid: " + detail;
    case Kind::UnknownProfile: return "unknown adapter profile '" + detail + "'";
  }
  // Reached only when kind holds a value outside the enumerators.
  return detail;
}

namespace {
ManifestError parse_error(std::string report) { return {ManifestError::Kind::Parse, std::move(report)}; }
}  // namespace

ManifestResult<Manifest> Manifest::parse(std::string_view text) {
  auto m = rec::from_toml_text<Manifest>(text);
  if (!m) return std::unexpected(parse_error(std::move(m.error())));
  if (auto ok = m->validate(); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*m);
}

ManifestResult<Manifest> Manifest::from_value(const toml::node& value) {
  auto m = rec::from_toml<Manifest>(value);
  if (!m) return std::unexpected(parse_error(std::move(m.error())));
  return std::move(*m);
}

rec::Result<toml::table> Manifest::to_value() const { return rec::to_toml(*this); }

std::vector<NamedRole> role_names(const Session& s) {
  std::vector<NamedRole> out;
  auto add = [&](std::string_view name, const std::optional<SessionRole>& role) {
    // Taking role by reference matters: the stored address points into the caller's Session, where
    // a by-value parameter would leave it dangling.
    if (role) out.push_back({name, &*role});
  };
  add("self", s.self_);
  add("resume", s.resume);
  add("psyche_init", s.psyche_init);
  add("psyche_resume", s.psyche_resume);
  add("echo_commune", s.echo_commune);
  add("signoff", s.signoff);
  add("notif", s.notif);
  return out;
}

}  // namespace qiv::manifest
