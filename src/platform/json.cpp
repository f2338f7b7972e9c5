#include "platform/json.h"

namespace qiv {

namespace {
std::expected<std::string, std::string> dump(const Json& value, int indent) {
  try {
    return value.dump(indent, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    // nlohmann prefixes "[json.exception.type_error.316] "; keep the sentence.
    std::string what = e.what();
    auto pos = what.find("] ");
    return std::unexpected(pos == std::string::npos ? what : what.substr(pos + 2));
  }
}
}  // namespace

std::expected<std::string, std::string> json_compact(const Json& value) { return dump(value, -1); }
std::expected<std::string, std::string> json_pretty(const Json& value) { return dump(value, 2); }

std::string json_compact_lossy(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace qiv
