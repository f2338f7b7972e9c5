#include "qiv/subnet/probe.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "platform/io.h"

namespace qiv::probe {

std::vector<bool> probe_all(const std::vector<ProbeItem>& items, std::chrono::steady_clock::duration ceiling,
                            size_t cap, Probe probe) {
  std::vector<bool> results(items.size(), false);
  if (items.empty()) return results;
  const size_t batch = std::max<size_t>(cap, 1);
  if (items.size() > batch) {
    // Standard error is unbuffered: the notice is out before the first probe starts.
    std::string notice = fmt::format(
        "Probing {} nodes in batches of {} — wait may be a small multiple of the probe ceiling.\n", items.size(),
        batch);
    (void)fd_write_all(STDERR_FILENO, notice.data(), notice.size());
  }
  // Probes that overrun the ceiling outlive this call, so they share ownership of it.
  auto shared = std::make_shared<const Probe>(std::move(probe));
  for (size_t first = 0; first < items.size(); first += batch) {
    const size_t last = std::min(first + batch, items.size());
    std::vector<channel::Receiver<bool>> answers;
    answers.reserve(last - first);
    const auto deadline = std::chrono::steady_clock::now() + ceiling;
    for (size_t i = first; i < last; ++i)
      answers.push_back(start_detached([shared, item = items[i]] { return (*shared)(item.first, item.second); }));
    // Each probe has the whole ceiling from the batch's start; collecting in item order
    // waits no longer than the slowest probe of the batch, at most about one ceiling.
    for (size_t i = first; i < last; ++i) {
      auto got = answers[i - first].recv_until(deadline);
      if (const bool* v = std::get_if<bool>(&got)) results[i] = *v;
    }
  }
  return results;
}

bool poll_online(const std::function<bool()>& check, uint32_t attempts, const std::function<void()>& pause) {
  for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
    if (check()) return true;
    if (attempt + 1 < attempts) pause();
  }
  return false;
}

}  // namespace qiv::probe
