#include "msg/render.h"

#include "proto/chunk.h"
#include "proto/event.h"

namespace qiv::msg {

std::pair<std::string, bool> render_delivery(std::string_view sender, std::string_view body) {
  if (event::is_event(body)) return {std::string(body), true};
  return {event::format_msg(sender, body), false};
}

std::string render_delivery_text(std::string_view sender, std::string_view body) {
  return render_delivery(sender, body).first;
}

std::vector<std::string> delivery_lines(std::string_view sender, std::string_view body) {
  return chunk::split_event(render_delivery_text(sender, body), DELIVERY_LINE_BUDGET);
}

}  // namespace qiv::msg
