// What a listener prints for one delivered message: the body itself when it already is
// an envelope, else a msg envelope around it; split into EVENT-PART lines when longer
// than DELIVERY_LINE_BUDGET bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qiv::msg {

inline constexpr size_t DELIVERY_LINE_BUDGET = 400;

// The envelope text, and true when the body passed through unchanged.
std::pair<std::string, bool> render_delivery(std::string_view sender, std::string_view body);
std::string render_delivery_text(std::string_view sender, std::string_view body);
std::vector<std::string> delivery_lines(std::string_view sender, std::string_view body);

}  // namespace qiv::msg
