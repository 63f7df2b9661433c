#pragma once
// Small read and edit operations on a document tree that the main-content extractor shares,
// the node key that names a node by its position, and the extractor's five text patterns.
// Every walk here is iterative; none recurses with the depth of the tree.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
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

enum class Pattern { UnlikelyBlock, LikelyBlock, PositiveClass, NegativeClass, Punctuation };
bool matches(Pattern p, std::string_view text);
// Non-overlapping matches, each search resuming where the previous match ended.
std::size_t count_matches(Pattern p, std::string_view text);

}  // namespace cv::extract
