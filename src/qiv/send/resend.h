// A message sent again after it failed as one the node may hold ("... so it may still
// arrive ...", "... so it may have taken it before it left ..."): the failure notes its
// op id under a digest of the node, the target, the sender and the body, in
// identity/resends.json; the same message sent again within `kResendWithin` takes that op
// id, so the receiving node, whose duplicate check knows every op id a perch took,
// delivers it once, whichever copy reaches it first. The note goes once a send of it is
// answered, or when it is older than the window. A note lost to two sends saving at once
// costs only the sparing of one duplicate; a damaged file reads as empty.
//
// identity/resends.json: {"sends":[{"key":"<hex>","op_id":"...","at_ms":<ms>}]}
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::resend {

inline constexpr std::chrono::hours kResendWithin{1};

std::string message_key(std::string_view node, std::string_view target, std::string_view from, std::string_view body);
// The op id noted for the message within the window, or none.
std::optional<std::string> op_for(const std::string& key);
void note(const std::string& key, std::string_view op_id);
void settle(const std::string& key);

}  // namespace qiv::resend
