/*
 * Cuts address text into views, checks each part that is present, and copies them into an Address
 * only after all have passed.
 */
#include "proto/addr.h"

#include <fmt/format.h>

namespace qiv {

std::string_view addr_part_name(AddrPart p) {
  switch (p) {
    case AddrPart::Subnet: return "Subnet";
    case AddrPart::Id: return "Id";
    case AddrPart::Node: return "Node";
  }
  return {};
}

std::string AddrError::debug() const {
  return fmt::format("AddrError {{ part: {}, source: {} }}", addr_part_name(part), source.debug());
}

namespace addr {

std::expected<Address, AddrError> parse(std::string_view text) {
  std::optional<std::string_view> node, subnet;
  std::string_view rest = text;
  if (size_t at = text.rfind('@'); at != std::string_view::npos) {
    node = text.substr(at + 1);
    rest = text.substr(0, at);
  }
  std::string_view id = rest;
  // Searched only before the last "@", so "a@b:c" has no subnet and its node is "b:c".
  if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    subnet = rest.substr(0, colon);
    id = rest.substr(colon + 1);
  }
  // Tags the validator's error with the part it came from.
  auto check = [](AddrPart part, std::string_view v) -> std::expected<void, AddrError> {
    if (auto r = validate_endpoint_id(v); !r) return std::unexpected(AddrError{part, r.error()});
    return {};
  };
  if (auto r = check(AddrPart::Id, id); !r) return std::unexpected(r.error());
  if (subnet)
    if (auto r = check(AddrPart::Subnet, *subnet); !r) return std::unexpected(r.error());
  // Tests presence, not content: "a@" has a node that is empty, which is validated rather than
  // taken as absent.
  if (node)
    if (auto r = check(AddrPart::Node, *node); !r) return std::unexpected(r.error());
  Address a;
  if (subnet) a.subnet = std::string(*subnet);
  a.id = std::string(id);
  if (node) a.node = std::string(*node);
  return a;
}

}  // namespace addr
}  // namespace qiv
