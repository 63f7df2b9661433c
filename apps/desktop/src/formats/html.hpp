#pragma once
// HTML documents: an HTML5 parse (gumbo) turned into our own mutable tree, the small CSS
// selector subset the program uses, and HTML fragment serialisation.
//
// Parsing follows a browser with scripting enabled: the content of a `noscript` element is one
// raw text node, never elements. Input bytes are decoded as UTF-8 with replacement (one U+FFFD
// per maximal invalid subpart), a leading byte-order mark is dropped, and adjacent text pieces
// are merged into one text node. Parse errors are discarded.
//
// Hostile pages nest deeply, so nothing here recurses over the tree: walks, serialisation and
// teardown all use explicit stacks or parent links. A page whose tree nests deeper than
// kMaxNesting is refused. An element keeps at most its first kMaxAttributes attributes: the
// parser's cost grows with the square of a tag's attributes, so those past the cap are dropped
// before parsing, on crowded tags only (see attribute_cap.hpp).
//
// The parse itself is bounded from inside the parser, by what it holds and what it does: every
// block the parser allocates is counted against a memory budget that grows with the page's
// size (memory_budget in html.cpp), and the parser counts its own work (the elements its walks
// of the stack of open elements and of the list of formatting elements visit, the bytes of the
// tag names it compares, the nodes it clones) against a bound linear in the page's size. A
// parse past either is ended at once and its memory freed; a tree that nests deeper than
// kMaxNesting is refused. The counts are the parser's own, so a page is parsed or refused alike
// on every machine and build. A caller may wait for room in memory before the parser runs.
//
// A tree belongs to one thread; nodes are owned by their parent (the document owns the root).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/error.hpp"
#include "formats/html_limits.hpp"

namespace cv::html {

// The bytes one parse may hold in the parser's blocks: kParseMemoryFloor, and
// kParseMemoryPerByte more for each byte of the page, up to kMaxParseMemory. Ordinary pages take
// 5 to 80 times their size there (tables of one-character cells the most); pages that make the
// parser copy formatting elements take thousands of times theirs.
inline constexpr std::size_t kParseMemoryFloor = 32u << 20;
inline constexpr std::size_t kParseMemoryPerByte = 96;
inline constexpr std::size_t kMaxParseMemory = 480u << 20;
// The steps of work one parse may do: kParseWorkFloor, and kParseWorkPerByte more for each byte
// of the page (see work_budget in html.cpp).
inline constexpr std::size_t kParseWorkFloor = std::size_t{1} << 24;
inline constexpr std::size_t kParseWorkPerByte = 32;

enum class NodeKind : std::uint8_t { Document, Doctype, Element, Text, Comment };

// Namespace of an element. HTML element names are lower case; SVG names keep their
// standard mixed case ("foreignObject", "clipPath").
enum class Namespace : std::uint8_t { Html, Svg, MathMl };

// Namespace of an attribute: only foreign attributes such as xlink:href have one. The local
// name ("href") is what lookups use; the prefix is restored on serialisation.
enum class AttrNamespace { None, XLink, Xml, XmlNs };

struct Attribute {
  std::string name;  // local name (lower case for HTML attributes)
  std::string value;
  AttrNamespace ns = AttrNamespace::None;
};

class Node {
 public:
  ~Node();  // iterative: frees arbitrarily deep subtrees without recursion
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // --- construction (a new node has no parent) ---
  static std::unique_ptr<Node> element(std::string tag, Namespace ns = Namespace::Html);
  static std::unique_ptr<Node> text(std::string data);
  static std::unique_ptr<Node> comment(std::string data);
  static std::unique_ptr<Node> doctype(std::string name);
  static std::unique_ptr<Node> document();

  NodeKind kind() const { return kind_; }
  bool is_element() const { return kind_ == NodeKind::Element; }
  bool is_text() const { return kind_ == NodeKind::Text; }
  // True for an HTML-namespace element with this (lower-case) tag name.
  bool is_html(std::string_view tag) const;

  // --- structure ---
  Node* parent() const { return parent_; }
  std::size_t index() const { return index_; }  // position among the parent's children
  std::size_t child_count() const { return children_.size(); }
  Node* child(std::size_t i) const { return children_[i].get(); }
  Node* first_child() const { return children_.empty() ? nullptr : children_.front().get(); }
  Node* last_child() const { return children_.empty() ? nullptr : children_.back().get(); }
  Node* next_sibling() const;
  Node* previous_sibling() const;

  // --- edits ---
  // Appends `child` (which must have no parent) and returns it.
  Node* append_child(std::unique_ptr<Node> child);
  // Inserts `child` before `reference` (a child of this node; null appends) and returns it.
  Node* insert_before(std::unique_ptr<Node> child, Node* reference);
  // Removes this node from its parent and hands it over; the subtree stays intact. A node
  // without a parent returns null (the caller does not own it through this call).
  std::unique_ptr<Node> detach();
  // Puts `replacement` (without a parent) in the place of the child `old` and hands `old` over.
  std::unique_ptr<Node> replace_child(Node* old, std::unique_ptr<Node> replacement);
  // Removes and frees the listed children of this node in one pass (detaching them one by one
  // costs a renumbering each); pointers that are not children are ignored.
  void remove_children(const std::vector<Node*>& victims);

  // --- element data ---
  const std::string& tag() const { return name_; }  // local name; empty for non-elements
  Namespace ns() const { return ns_; }
  // How the page's markup made the element, as the parse found it (a node made after the parse
  // has neither): the page left it open, so the parser ended it where its parent or the page
  // ended, and whatever stood before that end went into it; or the parser made it, no tag of
  // the page opening it there (the `tbody` a table implies, a formatting element such as `b`
  // or `code` reopened in each later block after the page left it open).
  bool left_open() const { return made_ & kLeftOpen; }
  bool made_by_parser() const { return made_ & kMadeByParser; }
  const std::vector<Attribute>& attributes() const { return attrs_; }
  std::vector<Attribute>& attributes() { return attrs_; }
  // The first attribute whose local name is `name` (exact bytes), or null.
  const Attribute* find_attribute(std::string_view name) const;
  std::optional<std::string> attribute(std::string_view name) const;
  bool has_attribute(std::string_view name) const { return find_attribute(name) != nullptr; }
  // Replaces the value of the first attribute named `name`, or adds one at the end.
  void set_attribute(std::string_view name, std::string value);
  // Removes the first attribute named `name`; false when there was none.
  bool remove_attribute(std::string_view name);

  // --- text, comment and doctype data (doctype: its name) ---
  const std::string& data() const { return name_; }
  void set_data(std::string data) { name_ = std::move(data); }

  // The text of every text node below this node, in document order, with nothing between.
  std::string text_content() const;

 private:
  explicit Node(NodeKind kind) : kind_(kind) {}

  static constexpr std::uint8_t kLeftOpen = 1, kMadeByParser = 2;

  NodeKind kind_;
  Namespace ns_ = Namespace::Html;
  std::uint8_t made_ = 0;  // kLeftOpen, kMadeByParser
  std::string name_;  // element tag, or character data
  std::vector<Attribute> attrs_;
  Node* parent_ = nullptr;
  std::size_t index_ = 0;
  std::vector<std::unique_ptr<Node>> children_;

  void renumber_from(std::size_t i);
  friend class Document;
};

// Pre-order walk without recursion: the node after `n` in document order within the subtree of
// `root` (never leaving it), or null at the end. `next_in_tree(root, root)` is root's first
// descendant. A walk may detach nodes already visited, but not the current node's ancestors.
Node* next_in_tree(const Node* n, const Node* root);
// Like next_in_tree, but does not enter the children of `n`.
Node* next_skipping_children(const Node* n, const Node* root);

// What a parse tells its caller of the memory it takes, in bytes, so that the caller can keep
// room for it. `enter` is called before the parser runs, with the most the parse and the
// finished tree may hold: a caller may wait there for room. `keep` is called once the parse has
// ended and freed the parser's blocks and its copies of the page, with what the finished tree
// holds (Document::footprint) and with what the parse really took (Document::room_taken): a
// caller may give back the rest while it works on the tree.
struct ParseRoom {
  std::function<void(std::size_t bytes)> enter = {};
  std::function<void(std::size_t tree_bytes, std::size_t taken_bytes)> keep = {};
};

class Document {
 public:
  // What a caller will read of the tree. A reader that removes every HTML script and style
  // element before looking at anything may have their text left out of the parse: most of the
  // parser's time on a heavy page goes into those bodies. The elements and their attributes stay.
  enum class ScriptStyleText { Keep, Skip };

  // Parses a complete document. Throws cv::Error when the tree nests too deeply, or the parse
  // would hold or do more than its budget. A std::string, not a view: the parser reads the byte after the text, the
  // string's own NUL.
  static Document parse(const std::string& bytes, ScriptStyleText text = ScriptStyleText::Keep,
                        const ParseRoom& room = {});

  Document();  // an empty document node
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;

  Node& root() { return *root_; }
  const Node& root() const { return *root_; }
  Node* document_element() const;  // the `html` element
  Node* head() const;
  Node* body() const;

  // The bytes the tree takes from the allocator: its nodes, their texts, attributes and child
  // lists, each block with the allocator's own overhead. A measure from above of what the tree
  // holds, walked in time linear in its size.
  std::size_t footprint() const;

  // The memory the parse and the tree really took, counted as the share given to before_parse
  // is, but from the most the parser's blocks held: on most pages a small part of that share.
  // Zero for a document not parsed.
  std::size_t room_taken() const { return room_taken_; }

 private:
  std::unique_ptr<Node> root_;
  std::size_t room_taken_ = 0;
};

// --- selectors ---
// Supported: type selectors and `*`, `#id`, `.class`, `[attr]`, `[attr=v]`, `[attr~=v]` (values
// quoted with ' or " or bare identifiers), compounds of these, the descendant combinator
// (white space) and comma lists. HTML tag and attribute names match ASCII case-insensitively;
// attribute values match exactly, except for the attributes the HTML standard lists as
// case-insensitive (rel, type, lang, ...). Throws cv::Error on a selector outside the subset.
class Selector {
 public:
  explicit Selector(std::string_view text);
  ~Selector();
  Selector(Selector&&) noexcept;
  Selector& operator=(Selector&&) noexcept;

  bool matches(const Node& element) const;
  // Every element below `scope` (not scope itself) that matches, in document order.
  std::vector<Node*> select_all(const Node& scope) const;
  Node* select_first(const Node& scope) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::vector<Node*> select_all(const Node& scope, std::string_view selector);
Node* select_first(const Node& scope, std::string_view selector);

// --- serialisation (the HTML fragment serialisation algorithm, scripting on) ---
// Text is escaped with &amp; &nbsp; &lt; &gt; except inside raw-text elements (style, script,
// xmp, iframe, noembed, noframes, plaintext, noscript); attribute values are double-quoted with
// &amp; &nbsp; &quot;. Void elements get no end tag.
std::string inner_html(const Node& node);  // the node's children
std::string outer_html(const Node& node);  // the node itself and its children

// The escapes above, for callers that assemble HTML by hand.
std::string escape_text(std::string_view text);
std::string escape_attribute(std::string_view value);

// True for the void elements of the HTML standard (no end tag, no children).
bool is_void_element(std::string_view tag);

namespace detail {
// How many times the parser has run on this thread (a page whose bodies were left out and did
// not hold is parsed once more, whole).
std::size_t parser_runs();
// The work of the last parse that finished on this thread, in the parser's own steps.
std::size_t parser_work();
}  // namespace detail

}  // namespace cv::html
