// `qiv how-to`: the program's own task-oriented guidance for agents, compiled in.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::cli {

struct HowToTopic {
  std::string_view name;
  std::string_view summary;  // one line, shown in the listing
  std::string_view body;     // light markup; ends with a line feed
};

// The topics, in the order they are listed.
extern const std::array<HowToTopic, 4> HOW_TO_TOPICS;

// One entry line per topic (name padded to the longest name, then its summary).
std::string topic_listing();

struct HowToOutput {
  std::string out;  // standard output
  std::string err;  // standard error
  int exit_code = 0;
};

// What `qiv how-to [topic]` prints, rendered with the colour of the stream each text goes
// to: the listing or a topic's body on standard output exactly as rendered (status 0);
// for an unknown topic "NO_SUCH_TOPIC:{topic} — topics:" with the listing and one line feed
// on standard error (status 2) and nothing on standard output. Names compare exactly.
HowToOutput how_to_output(const std::optional<std::string>& topic, bool color_out, bool color_err);

// Prints how_to_output with the environment's colour rule and returns its exit status.
int how_to_command(const std::optional<std::string>& topic);

}  // namespace qiv::cli
