// The adapter layer of the `qiv api` dispatcher as this build carries it: manifests read
// and validated by the manifest model, options and profiles served by the adapter
// registry of the home root.
#pragma once

#include "qiv/api/api.h"

namespace qiv::api {

AdapterLayer registry_adapters();

}  // namespace qiv::api
