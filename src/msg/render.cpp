#include "msg/render.h"

#include <fmt/format.h>

#include "proto/chunk.h"
#include "proto/event.h"

namespace qiv::msg {

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) {
      out += fmt::format("&#{};", b);
    } else if (b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("&#{};", static_cast<unsigned char>(text[++i]));
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::pair<std::string, bool> render_delivery(std::string_view sender, std::string_view body) {
  if (event::is_event(body)) return {escape_controls(body), true};
  return {escape_controls(event::format_msg(sender, body)), false};
}

std::string render_delivery_text(std::string_view sender, std::string_view body) {
  return render_delivery(sender, body).first;
}

std::vector<std::string> delivery_lines(std::string_view sender, std::string_view body) {
  return chunk::split_event(render_delivery_text(sender, body), DELIVERY_LINE_BUDGET);
}

}  // namespace qiv::msg
