/*
 * Turns one transcript line into a checked DigestRecord or the reason it was refused; parse_record
 * goes through parse_contract_record, so both accept the same lines.
 */
#include "term/contract.h"

namespace qiv::projection {

std::string ContractError::message() const {
  switch (kind) {
    case Kind::Malformed: return "not a valid contract record: " + description;
    case Kind::MissingTool: return "role \"tool\" without a `tool` object";
  }
  return {};
}

std::expected<DigestRecord, ContractError> parse_contract_record(std::string_view line) {
  auto rec = rec::from_text<DigestRecord>(line);
  if (!rec) return std::unexpected(ContractError::malformed(std::move(rec.error())));
  // The field list lets `tool` be absent whatever the role, so the rule that ties it to the tool
  // role is checked here.
  if (rec->role == DigestRole::Tool && !rec->tool) return std::unexpected(ContractError::missing_tool());
  return std::move(*rec);
}

std::optional<DigestRecord> parse_record(std::string_view line) {
  auto rec = parse_contract_record(line);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

}  // namespace qiv::projection
