// A strict reader of JSON text.
//
// It keeps what a plain value loses and what the record layer needs for its error
// texts: repeated keys, where every value starts and ends, and where every key ends.
// Syntax errors read like "trailing characters at line 1 column 9": the line is
// 1-based, the column counts the bytes consumed on that line.
//
// Rules: exactly one document, whitespace around it allowed; 128 levels of nesting
// are refused (127 are read); integers without fraction or exponent are u64 or i64
// when they fit, other numbers are doubles.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace qiv::jtext {

enum class Type : uint8_t { Null, Bool, Uint, Int, Float, String, Array, Object };

struct Node {
  Type type = Type::Null;
  bool boolean = false;
  uint64_t uint = 0;
  int64_t sint = 0;
  double real = 0;
  std::string str;
  std::vector<Node> items;                           // Array
  std::vector<std::pair<std::string, Node>> members;  // Object, in text order, repeats kept
  std::vector<uint32_t> key_end;                     // Object: offset just past each key
  uint32_t start = 0;                                // offset of the first byte
  uint32_t end = 0;                                  // offset just past the last byte

  // Out of line: a pair holding a Node is only complete once Node is (clang insists).
  Node();
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;
  ~Node();
};

struct Document {
  std::string_view text;  // the parsed text; must outlive the document
  Node root;
};

// " at line {} column {}" for a position `consumed` bytes into `text`.
std::string position_suffix(std::string_view text, size_t consumed);

std::expected<Document, std::string> parse(std::string_view text);

// One string's text as parse reads it (its escapes, surrogate pairs and UTF-8 check),
// from `at` just past its opening quote into `out`, `at` ending just past its closing
// quote; false where the text breaks those rules. For a reader of one record's shape
// that knows where its strings begin, without a document built around them.
bool read_string(std::string_view text, size_t& at, std::string& out);

// The plain value of a node: a repeated key's later value wins, in the first one's place.
Json to_json(Node&& node);
Json to_json(const Node& node);

}  // namespace qiv::jtext
