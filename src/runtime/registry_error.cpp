/*
 * Builds registry errors and turns them into display text. Each factory fills the kind and the
 * fields that belong to it and leaves the rest at their defaults, and the display switch picks its
 * fields by kind alone.
 */
#include "runtime/registry_error.h"

#include <fmt/format.h>

namespace qiv::registry {

RegistryError RegistryError::from_io(IoError e) {
  RegistryError r;
  r.kind = Kind::Io;
  r.io = std::move(e);
  return r;
}

RegistryError RegistryError::from_manifest(manifest::ManifestError e) {
  RegistryError r;
  r.kind = Kind::Manifest;
  r.manifest = std::move(e);
  return r;
}

// Meant for the kinds whose detail is plain text. With Io or Manifest the text would be stored but
// not shown, because display reads the io or manifest field for those.
RegistryError RegistryError::of(Kind kind, std::string text) {
  RegistryError r;
  r.kind = kind;
  r.text = std::move(text);
  return r;
}

// Takes two strings in a fixed order: the adapter name goes to text and the source directory to
// dir, and the message uses both.
RegistryError RegistryError::deferred(std::string adapter, std::string dir) {
  RegistryError r = of(Kind::DeferredManifest, std::move(adapter));
  r.dir = std::move(dir);
  return r;
}

std::string RegistryError::display() const {
  // Every enumerator has a case, so the empty string at the end is reached only by a value outside
  // the enumeration.
  switch (kind) {
    case Kind::Io:
      return fmt::format("io: {}", io.message);
    case Kind::Manifest:
      return fmt::format("manifest invalid: {}", manifest.display());
    case Kind::NotRegistered:
      return fmt::format("adapter not registered: {}", text);
    case Kind::BadRecord:
      return fmt::format("corrupt adapter record: {}", text);
    case Kind::InvalidProfileName:
      return fmt::format("invalid profile name '{}' (no ':', path separators, or whitespace)", text);
    case Kind::ProfileShadowsShipped:
      return fmt::format("local profile '{}' would shadow a shipped profile of the same name", text);
    case Kind::ProfileNotFound:
      return fmt::format("local profile not found: {}", text);
    case Kind::ShippedProfileImmutable:
      return fmt::format("profile '{}' is shipped (adapter-owned); only local profiles are editable", text);
    case Kind::BadStringPointer:
      return fmt::format("invalid [strings] file pointer: {}", text);
    case Kind::DeferredManifest:
      return fmt::format(
          "adapter '{}' is registered as a pointer but its manifest is not present yet at {} \u2014 the "
          "adapter's binary/manifest has not been extracted/downloaded. Complete the install (e.g. re-run the "
          "installer or `qiv adapter add`) so the source tree exists, then retry.",
          text, dir);
  }
  return {};
}

}  // namespace qiv::registry
