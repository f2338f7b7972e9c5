/*
 * Looks up names in a shell's declared vocabularies and refuses unknown ones with a message that
 * lists what is allowed. A command also gets its values bound to argument names, while payload
 * types only get a yes or no.
 */
#include "runtime/manifest_shell.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qiv::manifest {

std::expected<BoundCommand, std::string> check_command(const Shell& shell, std::string_view op,
                                                       std::span<const std::string> values) {
  auto it = shell.capabilities.find(std::string(op));
  if (it == shell.capabilities.end()) {
    std::vector<std::string_view> ops;
    for (const auto& [name, cap] : shell.capabilities) ops.push_back(name);
    return std::unexpected(fmt::format("unknown op '{}' — the shell's vocabulary is [{}]", op, fmt::join(ops, ", ")));
  }
  const ShellCapability& cap = it->second;
  if (values.size() > cap.args.size())
    return std::unexpected(fmt::format("op '{}' takes at most {} arg(s) [{}], got {}", op, cap.args.size(),
                                       fmt::join(cap.args, ", "), values.size()));
  // `capability` points into `shell.capabilities`, so the result must not be used after the shell
  // or that map entry is gone.
  BoundCommand out{&cap, Json::object()};
  // Binding is by position: args [text, color] with the single value `hi` give {"text": "hi"}.
  // Names beyond the last value stay out of the object, and too few values are no error here.
  for (size_t i = 0; i < values.size(); ++i) out.args[cap.args[i]] = values[i];
  return out;
}

namespace {
bool listed(const std::vector<std::string>& types, std::string_view type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}
}  // namespace

std::expected<void, std::string> check_sensory_type(const Sensory& sensory, std::string_view type) {
  if (listed(sensory.types, type)) return {};
  return std::unexpected(fmt::format("SENSORY_TYPE_UNKNOWN:{}: the shell's sensory vocabulary is [{}]", type,
                                     fmt::join(sensory.types, ", ")));
}

std::expected<void, std::string> check_drive_type(const Drive& drive, std::string_view type) {
  if (listed(drive.types, type)) return {};
  return std::unexpected(fmt::format("unknown drive-type '{}' — the shell's drive vocabulary is [{}]", type,
                                     fmt::join(drive.types, ", ")));
}

}  // namespace qiv::manifest
