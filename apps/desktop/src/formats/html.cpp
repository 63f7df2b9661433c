#include "formats/html.hpp"

#include <gumbo.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "formats/attribute_cap.hpp"
#include "formats/gumbo_names.hpp"
#include "formats/markup_scan.hpp"
#include "formats/parser_checks.hpp"
#include "formats/script_style_bodies.hpp"
#include "formats/utf8.hpp"

namespace cv::html {
namespace {

using namespace detail;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The pre-scan of the bytes for crowded tags.

// The walk that finds the crowded tags before the parse: raw text is passed over as the
// tokenizer passes it in HTML content. Where foreign content or a select makes the parser read
// otherwise, a crowded tag may go unseen; the parser's count of its work then bounds that parse.
struct AttributeWalk {
  explicit AttributeWalk(std::string_view s) : s_(s) {}
  bool cdata() const { return false; }
  std::size_t start_tag(const std::string& name, bool, std::size_t after, TagAttributes attributes) {
    if (after == std::string_view::npos) return after;
    cap.start_tag(name, attributes.begin, attributes.count);
    std::size_t next = after;
    if (name == "plaintext") next = s_.size();
    else if (name == "script") next = skip_script_data(s_, after);
    else if (raw_text_tag(name)) next = skip_raw_text(s_, after, name);
    return next == s_.size() ? std::string_view::npos : next;
  }
  std::size_t end_tag(const std::string&, std::size_t after, TagAttributes attributes) {
    if (after != std::string_view::npos) cap.end_tag(attributes.begin, attributes.count);
    return after;
  }
  AttributeCap cap;

 private:
  std::string_view s_;
};

// ---------------------------------------------------------------------------------------------
// What a parse may hold and do.

// The bytes a parse may hold: what ordinary pages take, with room to spare, and a few
// megabytes for the smallest. Past this the parse ends at once.
std::size_t memory_budget(std::size_t page_bytes) {
  return std::min(kParseMemoryFloor + kParseMemoryPerByte * page_bytes, kMaxParseMemory);
}

// The room a parse and its tree take: the parser's blocks, our tree (no larger than the
// parser's), and the copies of the page that the parse makes (repaired, thinned, the bodies
// left out).
std::size_t room_for(std::size_t parser_bytes, std::size_t page_bytes) { return 2 * parser_bytes + 3 * page_bytes; }
std::size_t room_share(std::size_t page_bytes) { return room_for(memory_budget(page_bytes), page_bytes); }

// The room a parse really took, counted as room_share counts it but from the most its blocks
// held: on most pages far less than the share.
std::size_t room_really_taken(std::size_t peak_held, std::size_t page_bytes) { return room_for(peak_held, page_bytes); }

// The work a parse of a page may do, in the parser's own steps (gumbo.h, max_work): the
// elements its walks of the stack of open elements and of the list of formatting elements
// visit, the attributes its lookups pass, the bytes of the tag names it compares, the nodes it
// clones. Ordinary pages take about a step a byte or less, nested two thousand levels deep as
// much as a page may be; markup that makes each small token walk a long list, a stack of long
// names or a tag's attributes takes hundreds, and is ended once it has done what its size
// allows.
std::size_t work_budget(std::size_t page_bytes) { return kParseWorkFloor + kParseWorkPerByte * page_bytes; }

// ---------------------------------------------------------------------------------------------
// The gumbo parse.

// The parser is built with its internal consistency checks on, and some hostile markup (foreign
// content inside a select inside a table, for one) trips them: the failed check would abort the
// whole program. While a parse runs on this thread, a failed check instead throws out of the
// parser (its frames carry unwind tables and hold no cleanups), as do a parse past its memory
// or its work, and every block the parser had allocated is freed through the tracking
// allocator below. Each block carries a link in a list of the parse's live blocks, so an
// abandoned parse can free them all. The header keeps the block's alignment at 16 bytes.

// The parses run on this thread, and the work of the last one finished, for detail::parser_runs
// and detail::parser_work.
thread_local std::size_t parses_on_thread = 0;
thread_local std::size_t last_parse_work = 0;
// The most the blocks of the parses ended so far within the Document::parse running on this
// thread held at once (a page whose bodies were left out may be parsed again whole).
thread_local std::size_t ended_parses_peak = 0;

struct alignas(16) BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
};

// The memory a block really takes: what the allocator made of it, and its own word before it.
std::size_t footprint(BlockHeader* h) { return malloc_usable_size(h) + sizeof(void*); }

// Why a parse was ended before it finished, or its tree refused.
enum class Overrun { Memory, Work, Depth };
struct ParseOverrun {
  Overrun what;
};

// What one parse may hold. Every block the parser allocates passes here.
struct TrackedBlocks {
  BlockHeader head{&head, &head};
  std::size_t held = 0;
  std::size_t peak = 0;  // the most held at once
  std::size_t memory_limit = static_cast<std::size_t>(-1);

  static void* allocate(void* self, size_t size) {
    auto* list = static_cast<TrackedBlocks*>(self);
    if (list->held + sizeof(BlockHeader) + size > list->memory_limit) throw ParseOverrun{Overrun::Memory};
    auto* h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    if (!h) throw std::bad_alloc();
    h->prev = &list->head;
    h->next = list->head.next;
    list->head.next->prev = h;
    list->head.next = h;
    list->held += footprint(h);
    list->peak = std::max(list->peak, list->held);
    return h + 1;
  }
  static void deallocate(void* self, void* ptr) {
    if (!ptr) return;
    auto* h = static_cast<BlockHeader*>(ptr) - 1;
    static_cast<TrackedBlocks*>(self)->held -= footprint(h);
    h->prev->next = h->next;
    h->next->prev = h->prev;
    std::free(h);
  }
  // The parser's count of its work passed the parse's bound.
  [[noreturn]] static void work_exceeded(void*) { throw ParseOverrun{Overrun::Work}; }
  void free_all() {
    ended_parses_peak = std::max(ended_parses_peak, peak);
    for (BlockHeader* h = head.next; h != &head;) {
      BlockHeader* next = h->next;
      std::free(h);
      h = next;
    }
    head.prev = head.next = &head;
    held = 0;
  }
};

struct GumboParse {
  TrackedBlocks blocks;
  GumboOptions options = kGumboDefaultOptions;
  GumboOutput* out = nullptr;
  // Throws ParseOverrun when the parse would hold more than `memory_limit` bytes, or do more
  // work than `work_limit` steps.
  GumboParse(std::string_view buf, std::size_t memory_limit, std::size_t work_limit) {
    // Parse errors are dropped, and each recorded error copies the stack of open elements:
    // record none.
    options.max_errors = 0;
    // As a browser that runs scripts reads the page: a noscript's content is its text.
    options.scripting = true;
    options.allocator = &TrackedBlocks::allocate;
    options.deallocator = &TrackedBlocks::deallocate;
    options.userdata = &blocks;
    options.max_work = work_limit;
    options.work_exceeded = &TrackedBlocks::work_exceeded;
    blocks.memory_limit = memory_limit;
    ++parses_on_thread;
    detail::in_parse = true;
    try {
      out = gumbo_parse_with_options(&options, buf.data(), buf.size());
      last_parse_work = out->work;
    } catch (const detail::ParserCheckFailed& e) {
      detail::in_parse = false;
      blocks.free_all();
      throw cv::Error("The page's markup could not be parsed: " + e.what);
    } catch (...) {
      detail::in_parse = false;
      blocks.free_all();
      throw;
    }
    detail::in_parse = false;
  }
  // Every block of the output is tracked: freeing them all is its teardown, without the
  // library's own, which recurses over the tree.
  ~GumboParse() { blocks.free_all(); }
  GumboParse(const GumboParse&) = delete;
  GumboParse& operator=(const GumboParse&) = delete;
};

template <class F>
void walk_gumbo(GumboNode* root, F&& f) {
  std::vector<GumboNode*> stack{root};
  while (!stack.empty()) {
    GumboNode* g = stack.back();
    stack.pop_back();
    f(g);
    if (g->type == GUMBO_NODE_ELEMENT || g->type == GUMBO_NODE_TEMPLATE || g->type == GUMBO_NODE_DOCUMENT) {
      const GumboVector& ch = g->type == GUMBO_NODE_DOCUMENT ? g->v.document.children : g->v.element.children;
      for (unsigned k = ch.length; k-- > 0;) stack.push_back(static_cast<GumboNode*>(ch.data[k]));
    }
  }
}

// Whether the elements below `root` nest more than `limit` deep. The tree is read without
// recursion, but its readers would still spend time in the square of a depth of thousands.
bool nests_deeper(GumboNode* root, std::size_t limit) {
  std::vector<std::pair<GumboNode*, std::size_t>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [g, depth] = stack.back();
    stack.pop_back();
    if (depth > limit) return true;
    const GumboVector& ch = g->type == GUMBO_NODE_DOCUMENT ? g->v.document.children : g->v.element.children;
    for (unsigned k = 0; k < ch.length; ++k) {
      auto* c = static_cast<GumboNode*>(ch.data[k]);
      if (c->type == GUMBO_NODE_ELEMENT || c->type == GUMBO_NODE_TEMPLATE) stack.emplace_back(c, depth + 1);
    }
  }
  return false;
}

// About the most the bodies of a page would add to its parse: the text of each, its copy while
// the tokenizer reads it, and its node.
std::size_t bodies_cost(const LeftOutBodies& left_out) {
  std::size_t cost = 0;
  for (const LeftOutBodies::Body& b : left_out.bodies()) cost += 3 * (b.end - b.begin) + 512;
  return cost;
}

Namespace element_ns(GumboNamespaceEnum ns) {
  switch (ns) {
    case GUMBO_NAMESPACE_SVG: return Namespace::Svg;
    case GUMBO_NAMESPACE_MATHML: return Namespace::MathMl;
    default: return Namespace::Html;
  }
}

AttrNamespace attr_ns(GumboAttributeNamespaceEnum ns) {
  switch (ns) {
    case GUMBO_ATTR_NAMESPACE_XLINK: return AttrNamespace::XLink;
    case GUMBO_ATTR_NAMESPACE_XML: return AttrNamespace::Xml;
    case GUMBO_ATTR_NAMESPACE_XMLNS: return AttrNamespace::XmlNs;
    default: return AttrNamespace::None;
  }
}

// Whether every body left out of `buf` lies where the parse of `buf` has an HTML element of its
// kind whose start tag ends there. Then the tokenizer was in that element's raw-text state at
// the point, with the same tree builder state as in the parse of the whole page (a body is
// text in the text insertion mode, which changes nothing else), and would have read the body
// to the same end tag: both parses are the same but for those bodies.
bool bodies_hold(GumboOutput* out, std::string_view buf, const LeftOutBodies& left_out) {
  std::vector<std::pair<std::size_t, bool>> raw;  // start-tag end, script?
  walk_gumbo(out->document, [&](GumboNode* g) {
    if (g->type != GUMBO_NODE_ELEMENT) return;
    const GumboElement& e = g->v.element;
    if (e.tag_namespace != GUMBO_NAMESPACE_HTML || e.original_tag.length == 0) return;
    if (e.tag == GUMBO_TAG_SCRIPT || e.tag == GUMBO_TAG_STYLE)
      raw.emplace_back(static_cast<std::size_t>(e.original_tag.data - buf.data()) + e.original_tag.length,
                       e.tag == GUMBO_TAG_SCRIPT);
  });
  std::sort(raw.begin(), raw.end());
  for (std::size_t k = 0; k < left_out.bodies().size(); ++k)
    if (!std::binary_search(raw.begin(), raw.end(), std::make_pair(left_out.point(k), left_out.bodies()[k].script)))
      return false;
  return true;
}

// The parse of a page, or of the page without the bodies of `left_out`: null when that parse
// does not hold against them. The parse points into the bytes, so they never move.
std::unique_ptr<GumboParse> parse_page(std::string_view page, const LeftOutBodies* left_out,
                                       std::size_t memory_limit, std::size_t work_limit) {
  auto parse = std::make_unique<GumboParse>(page, memory_limit, work_limit);
  if (left_out && !bodies_hold(parse->out, page, *left_out)) return nullptr;
  return parse;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Node

Node::~Node() {
  std::vector<std::unique_ptr<Node>> stack = std::move(children_);
  while (!stack.empty()) {
    std::unique_ptr<Node> n = std::move(stack.back());
    stack.pop_back();
    for (auto& c : n->children_) stack.push_back(std::move(c));
    n->children_.clear();
  }
}

std::unique_ptr<Node> Node::element(std::string tag, Namespace ns) {
  std::unique_ptr<Node> n(new Node(NodeKind::Element));
  n->name_ = std::move(tag);
  n->ns_ = ns;
  return n;
}
std::unique_ptr<Node> Node::text(std::string data) {
  std::unique_ptr<Node> n(new Node(NodeKind::Text));
  n->name_ = std::move(data);
  return n;
}
std::unique_ptr<Node> Node::comment(std::string data) {
  std::unique_ptr<Node> n(new Node(NodeKind::Comment));
  n->name_ = std::move(data);
  return n;
}
std::unique_ptr<Node> Node::doctype(std::string name) {
  std::unique_ptr<Node> n(new Node(NodeKind::Doctype));
  n->name_ = std::move(name);
  return n;
}
std::unique_ptr<Node> Node::document() { return std::unique_ptr<Node>(new Node(NodeKind::Document)); }

bool Node::is_html(std::string_view tag) const {
  return kind_ == NodeKind::Element && ns_ == Namespace::Html && name_ == tag;
}

Node* Node::next_sibling() const {
  if (!parent_ || index_ + 1 >= parent_->children_.size()) return nullptr;
  return parent_->children_[index_ + 1].get();
}
Node* Node::previous_sibling() const {
  if (!parent_ || index_ == 0) return nullptr;
  return parent_->children_[index_ - 1].get();
}

void Node::renumber_from(std::size_t i) {
  for (; i < children_.size(); ++i) children_[i]->index_ = i;
}

Node* Node::append_child(std::unique_ptr<Node> child) { return insert_before(std::move(child), nullptr); }

Node* Node::insert_before(std::unique_ptr<Node> child, Node* reference) {
  Node* raw = child.get();
  std::size_t pos = (reference && reference->parent_ == this) ? reference->index_ : children_.size();
  raw->parent_ = this;
  children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(pos), std::move(child));
  renumber_from(pos);
  return raw;
}

std::unique_ptr<Node> Node::detach() {
  if (!parent_) return nullptr;
  Node* p = parent_;
  std::size_t pos = index_;
  std::unique_ptr<Node> self = std::move(p->children_[pos]);
  p->children_.erase(p->children_.begin() + static_cast<std::ptrdiff_t>(pos));
  p->renumber_from(pos);
  parent_ = nullptr;
  index_ = 0;
  return self;
}

std::unique_ptr<Node> Node::replace_child(Node* old, std::unique_ptr<Node> replacement) {
  if (!old || old->parent_ != this) return nullptr;
  std::size_t i = old->index_;
  replacement->parent_ = this;
  replacement->index_ = i;
  std::unique_ptr<Node> out = std::move(children_[i]);
  children_[i] = std::move(replacement);
  out->parent_ = nullptr;
  out->index_ = 0;
  return out;
}

void Node::remove_children(const std::vector<Node*>& victims) {
  if (victims.empty()) return;
  std::vector<bool> doomed(children_.size(), false);
  for (Node* v : victims)
    if (v && v->parent_ == this) doomed[v->index_] = true;
  std::vector<std::unique_ptr<Node>> graveyard;  // freed after the list is consistent again
  std::size_t w = 0;
  for (std::size_t r = 0; r < children_.size(); ++r) {
    if (doomed[r]) {
      children_[r]->parent_ = nullptr;
      graveyard.push_back(std::move(children_[r]));
    } else {
      if (w != r) children_[w] = std::move(children_[r]);
      children_[w]->index_ = w;
      ++w;
    }
  }
  children_.resize(w);
}

const Attribute* Node::find_attribute(std::string_view name) const {
  for (const Attribute& a : attrs_)
    if (a.name == name) return &a;
  return nullptr;
}

std::optional<std::string> Node::attribute(std::string_view name) const {
  if (const Attribute* a = find_attribute(name)) return a->value;
  return std::nullopt;
}

void Node::set_attribute(std::string_view name, std::string value) {
  for (Attribute& a : attrs_)
    if (a.name == name) {
      a.value = std::move(value);
      return;
    }
  attrs_.push_back(Attribute{std::string(name), std::move(value), AttrNamespace::None});
}

bool Node::remove_attribute(std::string_view name) {
  for (auto it = attrs_.begin(); it != attrs_.end(); ++it)
    if (it->name == name) {
      attrs_.erase(it);
      return true;
    }
  return false;
}

std::string Node::text_content() const {
  std::string out;
  for (const Node* n = next_in_tree(this, this); n; n = next_in_tree(n, this))
    if (n->is_text()) out += n->data();
  return out;
}

Node* next_in_tree(const Node* n, const Node* root) {
  if (n->child_count() > 0) return n->first_child();
  return next_skipping_children(n, root);
}

Node* next_skipping_children(const Node* n, const Node* root) {
  while (n && n != root) {
    if (Node* s = n->next_sibling()) return s;
    n = n->parent();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Document

Document::Document() : root_(Node::document()) {}

std::size_t detail::parser_runs() { return parses_on_thread; }
std::size_t detail::parser_work() { return last_parse_work; }

namespace {
[[noreturn]] void overrun_error(Overrun what, std::size_t budget) {
  if (what == Overrun::Memory)
    throw cv::Error("The page would take more than " + std::to_string(budget >> 20) +
                    " MiB to parse and cannot be parsed");
  if (what == Overrun::Depth)
    throw cv::Error("The page nests its elements more than " + std::to_string(kMaxNesting) +
                    " levels deep and cannot be parsed");
  throw cv::Error("The page's markup would take the parser more work than its size allows, and cannot be parsed");
}
}  // namespace

Document Document::parse(const std::string& whole, ScriptStyleText text, const ParseRoom& room) {
  std::string_view bytes = whole;
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  // Most pages are valid UTF-8 already: they are parsed as they are, without a copy.
  std::string repaired;
  if (!utf8::valid(bytes)) repaired = utf8::sanitize(bytes);
  std::string_view original = repaired.empty() ? bytes : std::string_view(repaired);

  const std::size_t budget = memory_budget(whole.size());
  const std::size_t work = work_budget(whole.size());
  if (room.enter) room.enter(room_share(whole.size()));
  ended_parses_peak = 0;
  std::string thinned;  // the parse may point into it
  {
    AttributeWalk walk(original);
    walk_tags(original, walk);
    if (walk.cap.needed()) {
      thinned = walk.cap.thinned(original);
      original = thinned;
    }
  }
  std::optional<LeftOutBodies> left_out;  // the parse may point into its text
  std::unique_ptr<GumboParse> parse;
  try {
    if (text == ScriptStyleText::Skip) left_out = LeftOutBodies::scan(original);
    if (left_out) {
      // The page without the bodies must be parsed as the whole page would be: it gets the
      // budget less what the bodies would take, and where that is not enough the whole page
      // decides. Its work is the whole page's but for the bodies' text, so past its bound the
      // whole page is past it too.
      try {
        parse = parse_page(left_out->text(), &*left_out, budget - std::min(budget, bodies_cost(*left_out)), work);
      } catch (const ParseOverrun& e) {
        if (e.what != Overrun::Memory) throw;
        parse.reset();
      }
    }
    if (!parse) parse = parse_page(original, nullptr, budget, work);
    if (nests_deeper(parse->out->document, kMaxNesting)) throw ParseOverrun{Overrun::Depth};
  } catch (const ParseOverrun& e) {
    parse.reset();
    overrun_error(e.what, budget);
  }
  // Convert to our tree, merging adjacent text pieces.
  Document doc;
  GumboOutput* out = parse->out;
  if (out->document->v.document.has_doctype)
    doc.root_->append_child(Node::doctype(out->document->v.document.name));

  std::vector<std::pair<GumboNode*, Node*>> stack;
  auto push_children = [&](const GumboVector& ch, Node* parent) {
    for (unsigned k = ch.length; k-- > 0;) stack.emplace_back(static_cast<GumboNode*>(ch.data[k]), parent);
  };
  push_children(out->document->v.document.children, doc.root_.get());
  while (!stack.empty()) {
    auto [g, parent] = stack.back();
    stack.pop_back();
    switch (g->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA: {
        Node* last = parent->last_child();
        if (last && last->is_text())
          last->name_ += g->v.text.text;
        else
          parent->append_child(Node::text(g->v.text.text));
        break;
      }
      case GUMBO_NODE_COMMENT:
        parent->append_child(Node::comment(g->v.text.text));
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& e = g->v.element;
        auto el = Node::element(gumbo_element_name(e), element_ns(e.tag_namespace));
        if (g->parse_flags & GUMBO_INSERTION_IMPLICIT_END_TAG) el->made_ |= Node::kLeftOpen;
        if (g->parse_flags & GUMBO_INSERTION_BY_PARSER) el->made_ |= Node::kMadeByParser;
        el->attrs_.reserve(e.attributes.length);
        for (unsigned k = 0; k < e.attributes.length; ++k) {
          auto* a = static_cast<GumboAttribute*>(e.attributes.data[k]);
          el->attrs_.push_back(Attribute{a->name, a->value, attr_ns(a->attr_namespace)});
        }
        Node* raw = parent->append_child(std::move(el));
        push_children(e.children, raw);
        break;
      }
      case GUMBO_NODE_DOCUMENT:
        break;
    }
  }
  doc.room_taken_ = room_really_taken(std::max(ended_parses_peak, parse->blocks.peak), whole.size());
  if (room.keep) {
    // The tree is all the caller holds from here on.
    parse.reset();
    left_out.reset();
    std::string().swap(thinned);
    std::string().swap(repaired);
    room.keep(doc.footprint(), doc.room_taken_);
  }
  return doc;
}

Node* Document::document_element() const {
  for (std::size_t i = 0; i < root_->child_count(); ++i)
    if (root_->child(i)->is_element()) return root_->child(i);
  return nullptr;
}

namespace {
Node* html_child(const Node* parent, std::string_view tag) {
  if (!parent) return nullptr;
  for (std::size_t i = 0; i < parent->child_count(); ++i)
    if (parent->child(i)->is_html(tag)) return parent->child(i);
  return nullptr;
}
}  // namespace

Node* Document::head() const { return html_child(document_element(), "head"); }
Node* Document::body() const { return html_child(document_element(), "body"); }

// ---------------------------------------------------------------------------------------------
// Selectors

namespace {

bool case_insensitive_value(std::string_view attr) {
  // The attributes whose values the HTML standard matches ASCII case-insensitively in selectors.
  static const char* const kNames[] = {
      "accept", "accept-charset", "align", "alink", "axis", "bgcolor", "charset", "checked",
      "clear", "codetype", "color", "compact", "declare", "defer", "dir", "direction",
      "disabled", "enctype", "face", "frame", "hreflang", "http-equiv", "lang", "language",
      "link", "media", "method", "multiple", "nohref", "noresize", "noshade", "nowrap",
      "readonly", "rel", "rev", "rules", "scope", "scrolling", "selected", "shape", "target",
      "text", "type", "valign", "valuetype", "vlink"};
  for (const char* n : kNames)
    if (attr == n) return true;
  return false;
}

bool equal_value(std::string_view a, std::string_view b, bool fold) {
  if (a.size() != b.size()) return false;
  if (!fold) return a == b;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool contains_word(std::string_view list, std::string_view word, bool fold) {
  if (word.empty()) return false;
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && ascii_space(list[i])) ++i;
    std::size_t j = i;
    while (j < list.size() && !ascii_space(list[j])) ++j;
    if (j > i && equal_value(list.substr(i, j - i), word, fold)) return true;
    i = j;
  }
  return false;
}

struct AttrTest {
  enum Op { Exists, Equals, Includes } op = Exists;
  std::string name;  // lower case
  std::string value;
};

struct Compound {
  std::string tag;  // lower case; empty = any
  std::vector<AttrTest> tests;
};

using Complex = std::vector<Compound>;  // ancestors first; descendant combinators between

bool ident_char(char c) {
  return ascii_alpha(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

[[noreturn]] void bad_selector(std::string_view text) {
  throw cv::Error("Unsupported selector: " + std::string(text));
}

std::vector<Complex> parse_selector(std::string_view text) {
  std::vector<Complex> list;
  Complex current;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto ident = [&]() {
    std::size_t j = i;
    while (j < n && ident_char(text[j])) ++j;
    if (j == i) bad_selector(text);
    std::string out(text.substr(i, j - i));
    i = j;
    return out;
  };
  auto skip_ws = [&]() {
    while (i < n && ascii_space(text[i])) ++i;
  };
  skip_ws();
  while (true) {
    Compound c;
    bool any = false;
    if (i < n && text[i] == '*') {
      ++i;
      any = true;
    } else if (i < n && ident_char(text[i])) {
      c.tag = lower(ident());
      any = true;
    }
    while (i < n && (text[i] == '#' || text[i] == '.' || text[i] == '[')) {
      any = true;
      char k = text[i++];
      if (k == '#') {
        c.tests.push_back(AttrTest{AttrTest::Equals, "id", ident()});
      } else if (k == '.') {
        c.tests.push_back(AttrTest{AttrTest::Includes, "class", ident()});
      } else {
        skip_ws();
        AttrTest t;
        t.name = lower(ident());
        skip_ws();
        if (i < n && text[i] == ']') {
          ++i;
        } else {
          if (i < n && text[i] == '=') {
            t.op = AttrTest::Equals;
            ++i;
          } else if (i + 1 < n && text[i] == '~' && text[i + 1] == '=') {
            t.op = AttrTest::Includes;
            i += 2;
          } else {
            bad_selector(text);
          }
          skip_ws();
          if (i < n && (text[i] == '"' || text[i] == '\'')) {
            std::size_t q = text.find(text[i], i + 1);
            if (q == std::string_view::npos) bad_selector(text);
            t.value = std::string(text.substr(i + 1, q - i - 1));
            i = q + 1;
          } else {
            t.value = ident();
          }
          skip_ws();
          if (i >= n || text[i] != ']') bad_selector(text);
          ++i;
        }
        c.tests.push_back(std::move(t));
      }
    }
    if (!any) bad_selector(text);
    current.push_back(std::move(c));
    std::size_t before = i;
    skip_ws();
    if (i >= n) {
      list.push_back(std::move(current));
      break;
    }
    if (text[i] == ',') {
      ++i;
      skip_ws();
      list.push_back(std::move(current));
      current.clear();
      continue;
    }
    if (i == before) bad_selector(text);  // no combinator between compounds
  }
  return list;
}

bool match_compound(const Compound& c, const Node& e) {
  if (!e.is_element()) return false;
  bool html = e.ns() == Namespace::Html;
  if (!c.tag.empty()) {
    if (html ? e.tag() != c.tag : e.tag() != c.tag && lower(e.tag()) != c.tag) return false;
  }
  for (const AttrTest& t : c.tests) {
    const Attribute* a = nullptr;
    for (const Attribute& at : e.attributes())
      if (at.name == t.name || (!html && lower(at.name) == t.name)) {
        a = &at;
        break;
      }
    if (!a) return false;
    bool fold = html && case_insensitive_value(t.name);
    if (t.op == AttrTest::Equals && !equal_value(a->value, t.value, fold)) return false;
    if (t.op == AttrTest::Includes && !contains_word(a->value, t.value, fold)) return false;
  }
  return true;
}

bool match_complex(const Complex& cx, const Node& e) {
  if (!match_compound(cx.back(), e)) return false;
  const Node* anc = e.parent();
  for (std::size_t k = cx.size() - 1; k-- > 0;) {
    // The nearest matching ancestor leaves the most room for the compounds further left.
    while (anc && !match_compound(cx[k], *anc)) anc = anc->parent();
    if (!anc) return false;
    anc = anc->parent();
  }
  return true;
}

}  // namespace

struct Selector::Impl {
  std::vector<Complex> list;
};

Selector::Selector(std::string_view text) : impl_(std::make_unique<Impl>()) {
  impl_->list = parse_selector(text);
}
Selector::~Selector() = default;
Selector::Selector(Selector&&) noexcept = default;
Selector& Selector::operator=(Selector&&) noexcept = default;

bool Selector::matches(const Node& element) const {
  for (const Complex& cx : impl_->list)
    if (match_complex(cx, element)) return true;
  return false;
}

std::vector<Node*> Selector::select_all(const Node& scope) const {
  std::vector<Node*> out;
  for (Node* n = next_in_tree(&scope, &scope); n; n = next_in_tree(n, &scope))
    if (n->is_element() && matches(*n)) out.push_back(n);
  return out;
}

Node* Selector::select_first(const Node& scope) const {
  for (Node* n = next_in_tree(&scope, &scope); n; n = next_in_tree(n, &scope))
    if (n->is_element() && matches(*n)) return n;
  return nullptr;
}

std::vector<Node*> select_all(const Node& scope, std::string_view selector) {
  return Selector(selector).select_all(scope);
}
Node* select_first(const Node& scope, std::string_view selector) {
  return Selector(selector).select_first(scope);
}

// ---------------------------------------------------------------------------------------------
// Serialisation

bool is_void_element(std::string_view t) {
  static const char* const kNames[] = {"area", "base", "basefont", "bgsound", "br", "col",
                                       "embed", "frame", "hr", "img", "input", "keygen",
                                       "link", "meta", "param", "source", "track", "wbr"};
  for (const char* n : kNames)
    if (t == n) return true;
  return false;
}

namespace {

bool raw_text_parent(const Node* p) {
  if (!p || !p->is_element() || p->ns() != Namespace::Html) return false;
  const std::string& t = p->tag();
  return t == "style" || t == "script" || t == "xmp" || t == "iframe" || t == "noembed" ||
         t == "noframes" || t == "plaintext" || t == "noscript";
}

void escape_into(std::string& out, std::string_view s, bool attribute) {
  // Runs without anything to escape are copied whole.
  const char* const specials = attribute ? "&\xC2\"" : "&\xC2<>";
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find_first_of(specials, i);
    if (j == std::string_view::npos) j = s.size();
    out.append(s, i, j - i);
    if (j == s.size()) break;
    char c = s[j];
    i = j + 1;
    if (c == '&') out += "&amp;";
    else if (c == '\xC2') {
      if (i < s.size() && s[i] == '\xA0') {
        out += "&nbsp;";
        ++i;
      } else {
        out += c;
      }
    } else if (c == '"') out += "&quot;";
    else if (c == '<') out += "&lt;";
    else out += "&gt;";
  }
}

void start_tag(std::string& out, const Node& e) {
  out += '<';
  out += e.tag();
  for (const Attribute& a : e.attributes()) {
    out += ' ';
    switch (a.ns) {
      case AttrNamespace::None: break;
      case AttrNamespace::Xml: out += "xml:"; break;
      case AttrNamespace::XLink: out += "xlink:"; break;
      case AttrNamespace::XmlNs:
        if (a.name != "xmlns") out += "xmlns:";
        break;
    }
    out += a.name;
    out += "=\"";
    escape_into(out, a.value, true);
    out += '"';
  }
  out += '>';
}

bool is_void(const Node& e) { return e.ns() == Namespace::Html && is_void_element(e.tag()); }

void serialize(std::string& out, const Node& top, bool include_self) {
  struct Frame {
    const Node* node;
    std::size_t next;
  };
  std::vector<Frame> stack;
  auto open = [&](const Node& n) -> bool {  // true when its children are to be written
    switch (n.kind()) {
      case NodeKind::Text:
        if (raw_text_parent(n.parent())) out += n.data();
        else escape_into(out, n.data(), false);
        return false;
      case NodeKind::Comment:
        out += "<!--";
        out += n.data();
        out += "-->";
        return false;
      case NodeKind::Doctype:
        out += "<!DOCTYPE ";
        out += n.data();
        out += '>';
        return false;
      case NodeKind::Document:
        return true;
      case NodeKind::Element:
        start_tag(out, n);
        return !is_void(n);
    }
    return false;
  };
  auto close = [&](const Node& n) {
    if (n.is_element() && !is_void(n)) {
      out += "</";
      out += n.tag();
      out += '>';
    }
  };
  if (include_self) {
    if (!open(top)) return;
  }
  stack.push_back(Frame{&top, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.node->child_count()) {
      const Node* c = f.node->child(f.next++);
      if (open(*c)) stack.push_back(Frame{c, 0});
    } else {
      const Node* done = f.node;
      stack.pop_back();
      if (done != &top || include_self) close(*done);
    }
  }
}

}  // namespace

std::string escape_text(std::string_view text) {
  std::string out;
  escape_into(out, text, false);
  return out;
}
std::string escape_attribute(std::string_view value) {
  std::string out;
  escape_into(out, value, true);
  return out;
}

std::string inner_html(const Node& node) {
  std::string out;
  serialize(out, node, false);
  return out;
}

std::string outer_html(const Node& node) {
  std::string out;
  serialize(out, node, true);
  return out;
}

}  // namespace cv::html

