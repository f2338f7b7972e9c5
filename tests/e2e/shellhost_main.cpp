// The shell host's operations as one-shot commands, for end-to-end tests while the
// command line has no `qiv shell` of its own (a launched program binds with the real
// `qiv api bind-shell`). Every command works on $QIV_HOME like qiv does.
//
//   register <adapter dir>              registers the adapter
//   spawn <owner> <adapter option>      mints an instance and launches it: "<instance> <pid>"
//   open <token> <stamped line>         prints the frame when its MAC verifies, else exits 1
//   text <owner> <instance> <text>      spools a stamped shell_text frame from the owner
//   deliver <owner> <instance>          delivers the spool: the number of rows
//   close <owner> <instance>            closes the instance with its adapter's [shell]: "kept" or "gone"
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "daemon/shell/shell_close.h"
#include "daemon/shell/shell_deliver.h"
#include "daemon/shell/shell_frame.h"
#include "daemon/shell/shell_host.h"
#include "runtime/registry.h"
#include "runtime/registry_option.h"
#include "store/perch.h"
#include "store/shellinfo.h"

namespace {

using namespace qiv;

int fail(const std::string& text) {
  std::fprintf(stderr, "FAIL: %s\n", text.c_str());
  return 1;
}

int run(const std::vector<std::string>& a) {
  const auto ulkery = perch::ulkery_root();
  if (a.size() == 2 && a[0] == "register") {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    auto r = registry::register_adapter(perch::adapters_dir(), a[1], static_cast<uint64_t>(now.count()));
    return r ? 0 : fail(r.error().display());
  }
  if (a.size() == 3 && a[0] == "spawn") {
    auto view = registry::load_option(perch::adapters_dir(), a[2]);
    if (!view) return fail(view.error().display());
    if (!view->manifest.shell) return fail("not a shell adapter");
    auto name = shellinfo::create_instance(ulkery, a[1], a[2], std::nullopt);
    if (!name) return fail(name.error().message());
    auto pid = shellhost::spawn_instance(ulkery, a[1], *name, a[2], *view->manifest.shell);
    if (!pid) return fail(pid.error());
    std::printf("%s %u\n", name->c_str(), *pid);
    return 0;
  }
  if (a.size() == 3 && a[0] == "open") {
    auto frame = shellchan::open_stamped_frame(shellhost::derive_link_key(a[1]), a[2]);
    if (!frame) return 1;
    std::printf("%s\n", frame->c_str());
    return 0;
  }
  if (a.size() == 4 && a[0] == "text") {
    auto token = shellhost::read_link_token(perch::shell_instance_dir(ulkery, a[1], a[2]));
    if (!token) return fail("no parked token");
    std::string line = shellchan::stamp_frame(shellhost::derive_link_key(*token), shellchan::shell_text_frame(a[1], a[3]));
    auto r = shellchan::spool_frame(ulkery, a[1], a[2], line);
    return r ? 0 : fail(r.error());
  }
  if (a.size() == 3 && a[0] == "deliver") {
    auto n = shellchan::deliver(ulkery, a[1], a[2]);
    if (!n) return fail(n.error());
    std::printf("%llu\n", static_cast<unsigned long long>(*n));
    return 0;
  }
  if (a.size() == 3 && a[0] == "close") {
    auto info = shellinfo::read_shell_info(perch::shell_instance_dir(ulkery, a[1], a[2]));
    if (!info) return fail("no such instance");
    auto adapters = registry::list_records(perch::adapters_dir());
    auto shell = shellhost::load_shell_section(adapters, perch::adapters_dir(), info->adapter_name);
    auto kept = shellhost::close_instance(ulkery, a[1], a[2], shell);
    if (!kept) return fail(kept.error());
    std::printf("%s\n", *kept ? "kept" : "gone");
    return 0;
  }
  return fail("usage: register|spawn|open|text|deliver|close ...");
}

}  // namespace

int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
