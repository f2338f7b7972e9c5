// The error of every adapter registry operation, with its display texts.
#pragma once

#include <expected>
#include <string>

#include "platform/io.h"
#include "runtime/manifest.h"

namespace qiv::registry {

struct RegistryError {
  enum class Kind {
    Io,                       // io: the operating-system error
    Manifest,                 // manifest: the manifest error
    NotRegistered,            // text: the adapter name
    BadRecord,                // text
    InvalidProfileName,       // text: the profile name
    ProfileShadowsShipped,    // text: the profile name
    ProfileNotFound,          // text: the profile name
    ShippedProfileImmutable,  // text: the profile name
    BadStringPointer,         // text: the pointer message
    DeferredManifest,         // text: the adapter name; dir: its source_dir
  };
  Kind kind = Kind::Io;
  IoError io;
  manifest::ManifestError manifest;
  std::string text;
  std::string dir;

  static RegistryError from_io(IoError e);
  static RegistryError from_manifest(manifest::ManifestError e);
  static RegistryError of(Kind kind, std::string text);
  static RegistryError deferred(std::string adapter, std::string dir);

  // "io: {}", "manifest invalid: {}" (around the manifest error's own display, which
  // carries its own prefix), "adapter not registered: {}", ...
  std::string display() const;
};

template <class T>
using RegistryResult = std::expected<T, RegistryError>;

inline std::unexpected<RegistryError> fail(RegistryError::Kind kind, std::string text) {
  return std::unexpected(RegistryError::of(kind, std::move(text)));
}
inline std::unexpected<RegistryError> fail_io(IoError e) {
  return std::unexpected(RegistryError::from_io(std::move(e)));
}

}  // namespace qiv::registry
