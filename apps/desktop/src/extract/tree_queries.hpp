#pragma once
// Small read and edit operations on a document tree that the main-content extractor shares,
// the node key that names a node by its position, and the extractor's five text patterns.
// Every walk here is iterative; none recurses with the depth of the tree.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "formats/html.hpp"

namespace cv::extract {

using html::Node;

// White_Space trimming (the Unicode White_Space characters, at both ends).
std::string_view trim(std::string_view s);
// Number of Unicode scalar values in valid UTF-8.
std::size_t char_count(std::string_view s);

// Lower-cases `s` for comparison with ASCII text: ASCII capitals, and the Kelvin sign (the one
// other character whose lower case is ASCII). Equal to full Unicode lower-casing wherever the
// result is compared with ASCII names or markers.
std::string lower_for_ascii_match(std::string_view s);

// An element's local name lower-cased; none for other nodes.
std::optional<std::string> tag_name_lower(const Node& n);
// The value of the first attribute whose local name is `name`; none for non-elements.
std::optional<std::string> attribute_value(const Node& n, std::string_view name);
// Replaces the value of the first attribute named `name`; never adds one.
void set_attribute(Node& n, std::string_view name, std::string value);
void remove_attribute(Node& n, std::string_view name);

// Appends the text of every text node below `n`, untrimmed, in document order.
void collect_text(const Node& n, std::string& out);
// The sum over the text nodes below `n` of the characters of each one's trimmed text.
std::size_t text_length(const Node& n);
// Every element below `n` whose lower-cased name is `tag`, in document order.
void find_descendants(const Node& n, std::string_view tag, std::vector<Node*>& out);
// Whether an element below `n` has one of the names.
bool has_descendant_tag(const Node& n, const std::vector<std::string_view>& tags);

// Node keys: "/" for the document, then "/i", "/i\j", ... by child position (counted among all
// children). Keys order as byte strings.
std::string child_key(std::string_view parent, std::size_t position);
// The key of a node in its current tree.
std::string node_key(const Node& n);
// Of `nodes`, all in the subtree of `root` (the document, or any node taken as the top of its
// keys), the one whose key comes first in byte order; null when there are none. One walk of the
// subtree in that order, building no key: a deep page has keys as long as its depth.
Node* first_by_key(Node& root, const std::unordered_set<const Node*>& nodes);

enum class Pattern { UnlikelyBlock, LikelyBlock, PositiveClass, NegativeClass, Punctuation };
bool matches(Pattern p, std::string_view text);
// Non-overlapping matches, each search resuming where the previous match ended.
std::size_t count_matches(Pattern p, std::string_view text);

// count_matches of Pattern::Punctuation, read in one pass over the bytes instead of one search a
// match, and kept in a form that joins: the count of a text put together from pieces follows
// from the pieces' counts, so the text of every subtree is read once, not once for each block
// around it. A match may span two pieces (a full stop ending one, a blank starting the next), so
// each piece keeps its count for each way the reading may enter it. Pieces are joined whole, and
// a piece must not end inside a character that the next one finishes (text nodes never do).
class PunctuationCount {
 public:
  PunctuationCount();  // of the empty text
  explicit PunctuationCount(std::string_view text);
  // Puts `before` in front of this text.
  void prepend(const PunctuationCount& before);
  std::size_t matches() const { return count_[Free]; }

 private:
  // Free: no mark pending; AfterStop, AfterComma: a full stop or comma that the next character
  // may complete into a match.
  enum State : std::uint8_t { Free, AfterStop, AfterComma, kStates };
  struct Reading {
    std::size_t count;
    State exit;
  };
  static Reading read(std::string_view text, std::size_t from, State state);
  std::array<std::size_t, kStates> count_;
  std::array<State, kStates> exit_;
};

}  // namespace cv::extract
