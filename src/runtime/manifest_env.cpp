/*
 * Flattens the parsed env and inject tables into lists that own their contents, so the results
 * stay usable after the manifest is gone.
 */
#include "runtime/manifest_env.h"

namespace qiv::manifest {

std::vector<std::pair<std::string, std::string>> env_aliases(const std::map<std::string, EnvVar>& env) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, var] : env)
    if (var.direction == EnvDirection::Inject && var.value) out.emplace_back(name, *var.value);
  return out;
}

std::vector<InjectMethod> resolve_inject(const std::optional<Inject>& inject, bool idle) {
  std::vector<InjectMethod> out;
  if (inject)
    for (InjectMethod m : idle ? inject->idle : inject->activity)
      if (m != InjectMethod::Pty) out.push_back(m);
  // An idle list of just `pty` ends up here too.
  if (out.empty()) out.push_back(InjectMethod::Hook);
  return out;
}

}  // namespace qiv::manifest
