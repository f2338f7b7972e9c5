#include "qiv/picker/picker_cmd.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qiv/endpoint/hosted.h"
#include "qiv/picker/picker_shortcut.h"
#include "qiv/picker/picker_source.h"
#include "qiv/picker/picker_term.h"
#include "store/nodeid.h"
#include "store/perch.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace qiv::picker {

namespace fs = std::filesystem;

std::optional<int> picker_command() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  auto adapters = adapter_tree(harness_adapters(perch::adapters_dir()));
  // "Attach now" only for an endpoint whose session the broker hosts.
  std::optional<std::vector<std::string>> hosted_ids;
  if (auto sessions = hosted::hosted_sessions()) {
    hosted_ids.emplace();
    for (const auto& s : *sessions) hosted_ids->push_back(s.endpoint);
  }
  // The subnet rows of other nodes name their node, so an attach reaches it.
  std::string own_node;
  if (auto key = nodeid::read_node_key()) own_node = identity::pubkey_hex(identity::public_key(*key));
  // A subnet that revoked this node offers nothing it could attach to.
  auto subnets = subnet::SubnetStore::load();
  if (!own_node.empty()) {
    const auto roster = roster::RosterStore::load();
    std::erase_if(subnets.subnets, [&](const subnet::SubnetRecord& s) { return roster.is_tombstoned(s.name, own_node); });
  }
  auto rows = picker_rows(perch::ulkery_root(), subnets,
                          subnet_registry::load_snapshots(subnet_registry::registry_dir()), hosted_ids, own_node);
  auto model = PickerModel::make(project_of(cwd), std::move(adapters), std::move(rows), std::nullopt, std::nullopt);
  auto write = [&](const outcome::Shortcut& s) -> std::string {
    auto w = shortcut_write(cwd, DEFAULT_BASENAME, s.id, s.adapter, s.resume, s.mode);
    if (!w) return fmt::format("shortcut not written: {}", w.error().message);
    switch (w->kind) {
      case WriteOutcome::Kind::Created:
        return fmt::format("created {}", w->path.string());
      case WriteOutcome::Kind::Updated:
        return fmt::format("updated {}", w->path.string());
      case WriteOutcome::Kind::RefusedForeign:
        return fmt::format("left {} alone: it is not a generated shortcut", w->path.string());
    }
    return {};
  };
  auto out = run_terminal(std::move(model), write);
  if (!out) return std::nullopt;
  auto args = outcome_argv(*out);
  if (args.empty()) return 0;  // cancelled
  // A resumed session comes back where it ran: `qiv endpoint run` starts the harness in
  // its own working directory. A directory that is gone leaves the current one.
  if (const auto* r = std::get_if<outcome::Run>(&*out); r && r->cwd) {
    std::error_code dir_ec;
    if (fs::is_directory(*r->cwd, dir_ec) && ::chdir(r->cwd->c_str()) != 0)
      fmt::print(stderr, "PICKER_CWD_SKIP: {}: {}\n", *r->cwd, std::strerror(errno));
  }
  // The chosen command runs in place of the picker, on the same terminal.
  std::vector<std::string> words{"qiv"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  fmt::print(stderr, "qiv: could not run qiv {}: {}\n", args.front(), std::strerror(errno));
  return 1;
}

}  // namespace qiv::picker
