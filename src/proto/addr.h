// Addresses: [subnet ":"] id ["@" node], each part an endpoint id.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "proto/identity.h"

namespace qiv {

struct Address {
  std::optional<std::string> subnet;
  std::string id;
  std::optional<std::string> node;
  bool operator==(const Address&) const = default;
};

enum class AddrPart : uint8_t { Subnet, Id, Node };

// Which part failed and why. Shown by its debug form only:
//   AddrError { part: Node, source: Empty }
struct AddrError {
  AddrPart part = AddrPart::Id;
  EndpointIdError source;
  std::string debug() const;
  bool operator==(const AddrError&) const = default;
};

std::string_view addr_part_name(AddrPart p);  // "Subnet", "Id", "Node"

namespace addr {

// The node is the text after the last "@", the subnet the text before the first ":" of
// the rest. The parts are validated in the order id, subnet, node; the first failure is
// returned, so a second ":" or "@" is a BadChar of the part it lands in.
std::expected<Address, AddrError> parse(std::string_view text);

}  // namespace addr
}  // namespace qiv
