/*
 * Builds and reads a byte run whose pieces are either ranges of its own buffer or views into
 * buffers held by shared pointers. While there are no parts, the own buffer alone is the content;
 * the first borrowed piece turns what is there into a part, and from then on the part list gives
 * the order. Own parts are kept as offsets, since appending may move the buffer.
 */
#include "daemon/broker/shared_bytes.h"

#include <algorithm>

namespace qiv::broker {

void SharedBytes::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!parts_.empty()) {
    Part& last = parts_.back();
    // Own ranges that touch are merged: appending 3 bytes and then 2 leaves one part of 5.
    if (!last.owner && last.offset + last.len == own_.size())
      last.len += bytes.size();
    else
      parts_.push_back(Part{nullptr, nullptr, own_.size(), bytes.size()});
  }
  own_.append(bytes);
  size_ += bytes.size();
}

void SharedBytes::append_shared(std::shared_ptr<const std::string> owner, std::string_view part) {
  if (part.empty()) return;
  if (parts_.empty() && !own_.empty()) parts_.push_back(Part{nullptr, nullptr, 0, own_.size()});
  parts_.push_back(Part{std::move(owner), part.data(), 0, part.size()});
  size_ += part.size();
}

void SharedBytes::share() {
  if (own_.empty()) return;
  // The move may change where the bytes lie, so own parts are rebuilt below on the new owner's
  // data.
  auto owner = std::make_shared<const std::string>(std::move(own_));
  own_.clear();
  if (parts_.empty()) {
    parts_.push_back(Part{owner, owner->data(), 0, owner->size()});
    return;
  }
  for (Part& p : parts_)
    if (!p.owner) p = Part{owner, owner->data() + p.offset, 0, p.len};
}

void SharedBytes::views(std::vector<std::string_view>& out) const {
  each_part([&](std::string_view p) { out.push_back(p); });
}

std::string_view SharedBytes::flat(std::string& scratch) const {
  if (parts_.empty()) return own_;
  if (parts_.size() == 1) return view(parts_.front());
  scratch.clear();
  scratch.reserve(size_);
  each_part([&](std::string_view p) { scratch.append(p); });
  return scratch;
}

std::string SharedBytes::copy_range(size_t from, size_t len) const {
  std::string out;
  if (from >= size_) return out;
  len = std::min(len, size_ - from);
  out.reserve(len);
  size_t at = 0;  // where the part starts
  each_part([&](std::string_view p) {
    const size_t end = at + p.size();
    // With parts of 4 and 6 bytes, from 3 and len 4 takes 1 byte of the first and 3 of the second.
    if (end > from && at < from + len) {
      const size_t lo = std::max(at, from) - at;
      const size_t hi = std::min(end, from + len) - at;
      out.append(p.substr(lo, hi - lo));
    }
    at = end;
  });
  return out;
}

}  // namespace qiv::broker
