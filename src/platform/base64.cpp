/*
 * Turns bytes into base64 text and back, three bytes to four symbols at a time, with the one or
 * two left over handled apart. Decoding first checks the symbols, the padding and the length, so
 * the conversion loops can use the table without testing each entry. The leftover bits can be
 * judged only after the last symbol is read, so that check comes at the end.
 */
#include "platform/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace qiv::base64 {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
// value_of for every byte; 0xFF for a byte outside the alphabet.
const std::array<uint8_t, 256>& decode_table() {
  static const auto table = [] {
    std::array<uint8_t, 256> t{};
    // The -1 of value_of becomes 0xFF here, which no symbol's value (0 to 63) can equal.
    for (int c = 0; c < 256; ++c) t[c] = static_cast<uint8_t>(value_of(static_cast<unsigned char>(c)));
    return t;
  }();
  return table;
}
}  // namespace

void encode_append(std::string& out, std::string_view in) {
  const size_t at = out.size();
  // Sized once for the symbols and the padding. `in` must not view `out`, whose storage may move
  // here.
  out.resize(at + encoded_size(in.size()));
  char* o = out.data() + at;
  const auto* b = reinterpret_cast<const unsigned char*>(in.data());
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  size_t rest = in.size() - i;
  if (rest == 0) return;
  uint32_t v = uint32_t{b[i]} << 16;
  if (rest == 2) v |= uint32_t{b[i + 1]} << 8;
  o[0] = kAlphabet[(v >> 18) & 63];
  o[1] = kAlphabet[(v >> 12) & 63];
  o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  o[3] = '=';
}

std::string encode(std::string_view in) {
  std::string out;
  encode_append(out, in);
  return out;
}

std::expected<std::string, std::string> decode(std::string_view in) {
  const auto& table = decode_table();
  // Symbols up to the first padding character; anything else there is a bad byte.
  size_t symbols = in.size();
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (table[c] != 0xFF) continue;
    if (c == '=') {
      symbols = i;
      break;
    }
    return std::unexpected(fmt::format("Invalid byte {}, offset {}.", c, i));
  }
  // Only '=' may follow the first '='. In "AA=A" the last A is a valid symbol, so the error names
  // the early '=' instead: byte 61, offset 2.
  for (size_t i = symbols; i < in.size(); ++i) {
    if (in[i] != '=') {
      unsigned char c = static_cast<unsigned char>(in[i]);
      if (value_of(c) < 0) return std::unexpected(fmt::format("Invalid byte {}, offset {}.", c, i));
      return std::unexpected(fmt::format("Invalid byte {}, offset {}.", static_cast<unsigned>('='), symbols));
    }
  }
  // One symbol over a multiple of four carries 6 bits, too few for a byte.
  size_t rem = symbols % 4;
  if (rem == 1) return std::unexpected(std::string("Encoded text cannot have a 6-bit remainder."));
  size_t padding = in.size() - symbols;
  size_t want = rem == 0 ? 0 : 4 - rem;
  if (padding != want) return std::unexpected(std::string("Invalid padding"));

  // Two symbols over give one byte, three give two: 6 symbols make 3 + 1 = 4 bytes.
  std::string out(symbols / 4 * 3 + (rem == 0 ? 0 : rem - 1), '\0');
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t i = 0;
  // Every symbol before the padding was checked above: whole quads at once.
  for (; i + 4 <= symbols; i += 4) {
    uint32_t v = (uint32_t{table[p[i]]} << 18) | (uint32_t{table[p[i + 1]]} << 12) |
                 (uint32_t{table[p[i + 2]]} << 6) | table[p[i + 3]];
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8);
    *o++ = static_cast<char>(v);
  }
  uint32_t acc = 0;
  int bits = 0;
  for (; i < symbols; ++i) {
    acc = (acc << 6) | table[p[i]];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Bits left over must be zero, so that each byte string has one encoding. "QQ==" gives "A";
  // "QR==" gives the same byte but leaves 0001, and is refused at offset 1.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    unsigned char last = static_cast<unsigned char>(in[symbols - 1]);
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last, symbols - 1));
  }
  return out;
}

}  // namespace qiv::base64
