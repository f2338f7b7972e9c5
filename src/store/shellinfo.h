// Hosted shell instances: one directory per instance under the owner's shells/
// directory, holding info.json (the ShellInfo record) and the shell host's own files.
//
//   <ulkery>/<owner>/shells/<stem>-<n>/info.json
//
// An instance name is the adapter option's text before its first ":" (the stem), a
// hyphen and the smallest number not yet used by a directory of that stem ("0012"
// counts as 12). An owner may give an instance an alias, unique among its instances'
// aliases and names. A reference names an instance by its name first, then by alias.
//
// Containment: a reference is joined into a path only when it is one plain directory
// name (not empty, no "/" or NUL, not "." or ".."), and only a real directory (not a
// symbolic link) counts as an instance, so no reference leaves the owner's shells/
// directory. Owners must be valid endpoint ids; any other owner has no instances.
//
// Creation, aliasing and removal for one owner are serialised by an advisory lock on
// shells/.lock, so concurrent creations never mint the same name or let an alias in
// twice. Status changes by the shell host (read_shell_info, write_shell_info) take no
// lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/io.h"
#include "platform/record.h"

namespace qiv::shellinfo {

using Path = std::filesystem::path;

inline constexpr std::string_view SHELL_TYPE = "Shell";
inline constexpr std::string_view STATUS_OFFLINE = "offline";
inline constexpr std::string_view STATUS_ONLINE = "online";

struct ShellInfo {
  std::string type{SHELL_TYPE};  // a record of any other type reads as absent
  std::string owner;
  std::string adapter_name;  // the adapter option as given, profile suffix included
  std::string status{STATUS_OFFLINE};
  std::optional<std::string> alias;  // left out when absent

  // type "Shell", status "offline", no alias.
  static ShellInfo make(std::string owner, std::string adapter_option);

  bool operator==(const ShellInfo&) const = default;

  static constexpr std::string_view record_name = "ShellInfo";
  static constexpr auto record_fields() {
    using S = ShellInfo;
    return std::tuple{rec::field("type", &S::type), rec::field("owner", &S::owner),
                      rec::field("adapter_name", &S::adapter_name), rec::field("status", &S::status),
                      rec::field("alias", &S::alias, rec::SkipNone)};
  }
};

struct ShellInfoError {
  enum class Kind : uint8_t {
    AliasTaken,    // "alias already in use: {}"
    NotFound,      // "no shell instance matches: {}"
    Io,            // "io: {}"
    InvalidName,   // "invalid shell instance name: {}" (a stem that is no plain name)
    InvalidOwner,  // "invalid shell owner {}: {}" (not an endpoint id)
    CapReached,    // "instance cap reached for {}" (the parent adapter)
  };
  Kind kind = Kind::Io;
  std::string subject;  // the alias, reference, name or owner
  IoError io;           // Io
  std::string reason;   // InvalidOwner: why the id is not valid

  std::string message() const;
};

template <class T>
using Result = std::expected<T, ShellInfoError>;

using Instance = std::pair<std::string, ShellInfo>;

// A text usable as one directory name under shells/: not empty, no "/" or NUL, not
// "." or "..".
bool is_plain_name(std::string_view name);

// The stem of an adapter option: its text before the first ":", or all of it.
std::string_view instance_stem(std::string_view adapter_option);

// The number a directory name stands for under a stem: the stem, "-", then one or more
// ASCII digits that fit 32 bits unsigned (leading zeros allowed); none otherwise.
std::optional<uint32_t> instance_number(std::string_view dir_name, std::string_view stem);

// "{stem}-{n}" with n the smallest number no directory of that stem uses (plain files
// and symbolic links do not count; directories without a record do). A stem that gives
// no plain name is InvalidName; an owner that is no endpoint id is InvalidOwner.
Result<std::string> next_instance_name(const Path& ulkery, std::string_view owner, std::string_view adapter_option);

// Mints a name and writes a fresh record (status "offline") with the alias, if any.
// AliasTaken when the alias already names an instance of this owner (by name or alias).
Result<std::string> create_instance(const Path& ulkery, std::string_view owner, std::string_view adapter_option,
                                    const std::optional<std::string>& alias);
// The same with a cap: under the owner's lock, CapReached when `cap` instances of the
// option's parent adapter (profiles alike) exist already, so concurrent spawns never
// pass a cap together.
Result<std::string> create_instance(const Path& ulkery, std::string_view owner, std::string_view adapter_option,
                                    const std::optional<std::string>& alias, std::optional<uint32_t> cap);
// The owner's instances whose adapter option has the same parent as this one.
uint32_t count_of_parent(const Path& ulkery, std::string_view owner, std::string_view adapter_option);

// Every instance with a valid record, by name in ascending byte order. Never fails.
std::vector<Instance> list_shells(const Path& ulkery, std::string_view owner);

// The instance whose name is the reference, else the first (in name order) whose alias
// equals it exactly.
std::optional<Instance> resolve_shell_ref(const Path& ulkery, std::string_view owner, std::string_view reference);

// Gives the referenced instance a new alias; returns its name. Setting the alias it
// already has rewrites the record unchanged.
Result<std::string> set_alias(const Path& ulkery, std::string_view owner, std::string_view reference,
                              std::string_view alias);

// Deletes the referenced instance's directory with everything in it; returns its name.
Result<std::string> remove_instance(const Path& ulkery, std::string_view owner, std::string_view reference);

// The record in <instance_dir>/info.json: none when missing, unreadable, malformed or
// of another type.
std::optional<ShellInfo> read_shell_info(const Path& instance_dir);

// Creates the directory and replaces its info.json, pretty-printed.
IoResult<> write_shell_info(const Path& instance_dir, const ShellInfo& info);

}  // namespace qiv::shellinfo
