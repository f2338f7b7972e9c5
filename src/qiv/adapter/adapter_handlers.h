// The handlers of `qiv adapter`: a thin layer over the adapter registry (runtime/registry*.h)
// that orders the steps, writes the result lines and picks the exit status. Result lines go
// to standard error, payload (values, listings, the pointer sentences) to standard output.
// Nothing here talks to the daemon.
//
//   if (auto rc = adapter_command(cmd)) return *rc;  // none: this build has no handler yet
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/adapter/adapter_cmd.h"
#include "runtime/registry_record.h"

namespace qiv::cli {

// What a run of the handler works on and writes to.
struct AdapterEnv {
  registry::Path root;                      // the adapters directory
  uint64_t now_ms = 0;                      // the registration time of `add`
  std::function<void(std::string_view)> out;  // standard output
  std::function<void(std::string_view)> err;  // standard error
  // The overlay text of `create-profile` without --from: empty when standard input is a
  // terminal or cannot be read.
  std::function<std::string()> read_stdin;
};

// The environment of this process: perch::adapters_dir(), the clock (0 before the
// epoch), the standard streams.
AdapterEnv process_adapter_env();

// Runs the verb; 0, 1 or 2. None for the verbs this build carries no handler for
// (translate-proof).
std::optional<int> run_adapter(const AdapterCmd& cmd, const AdapterEnv& env);

// run_adapter under process_adapter_env().
std::optional<int> adapter_command(const AdapterCmd& cmd);

// Runs an install or uninstall template to completion (300 s, no keys, no input, output
// not shown): "ADAPTER_{label}_OK" and 0, "ADAPTER_{label}_FAIL: exit Some(n)|None" or
// "ADAPTER_{label}_FAIL: {runner error}" and 1.
int run_adapter_template(std::string_view label, std::string_view tmpl, const AdapterEnv& env);

// "Harness"/"Shell" and "Copy"/"Pointer", as result lines and listings write them.
std::string_view record_mode_name(registry::RecordMode mode);

}  // namespace qiv::cli
