#include "extract/extractor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "extract/article_pictures.hpp"
#include "extract/listing.hpp"
#include "extract/subtree_measure.hpp"
#include "platform/page_room.hpp"

namespace cv::extract {
namespace {

float base_score(const std::string& tag) {
  if (tag == "article") return 10.0f;
  if (tag == "div" || tag == "th") return 5.0f;
  if (tag == "blockquote") return 3.0f;
  if (tag == "form") return -3.0f;
  return 0.0f;
}

bool unlikely_block(const Node& n, const std::string& name) {
  // The body and the root element hold the whole page: a class meant for their styling (a
  // root element classed "header-spacing") must not take the article with it.
  if (name == "body" || (n.parent() && n.parent()->kind() == html::NodeKind::Document)) return false;
  for (const char* attr : {"id", "class"}) {
    auto v = attribute_value(n, attr);
    if (v && matches(Pattern::UnlikelyBlock, *v) && !matches(Pattern::LikelyBlock, *v)) return true;
  }
  return false;
}

// Step 1 of the pre-cleaning: whether the element goes before anything below it is visited.
// In a listing's own content (listing.hpp) the classes are the highlighter's own: a "comment"
// there is the code's comment, so nothing there goes for its `id` or `class`.
bool pruned_at_once(const Node& n, bool in_code) {
  auto name = tag_name_lower(n);
  if (!name) return false;
  if (*name == "script" || *name == "style" || *name == "link") return true;
  return !in_code && unlikely_block(n, *name);
}

// A lazy-loading page's noscript after an image's stand-in: its real picture takes the stand-in's
// place, where the pre-cleaning would keep it and the stand-in is not among the siblings that go.
// True when it did: the noscript, read, goes.
bool took_noscript_picture(Node& noscript, const std::vector<Node*>& going, bool in_code) {
  Node* stand_in = stand_in_before(noscript);
  if (!stand_in) return false;
  const Node* sibling = stand_in;
  while (sibling->parent() != noscript.parent()) sibling = sibling->parent();
  if (std::find(going.begin(), going.end(), sibling) != going.end()) return false;
  auto real = noscript_picture(noscript);
  if (!real || pruned_at_once(*real, in_code)) return false;
  stand_in->parent()->replace_child(stand_in, std::move(real));
  return true;
}

bool prune(Node& top, ListingEnds& ends) {
  ListingWalk listings(ListingWalk::PreAndCode, &ends);
  const int top_context = listings.context_of(top);
  if (pruned_at_once(top, listings.own(top_context))) return true;
  struct Frame {
    Frame(Node* n, int l) : node(n), listing(l) {}
    Node* node;
    int listing;  // the listing context of its children
    std::size_t next = 0;
    int br = 0;
    std::vector<Node*> remove, wrap;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{&top, listings.enter(top, top_context)});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.node->child_count()) {
      Node* c = f.node->child(f.next++);
      const bool code = listings.own(f.listing);
      // The run count depends only on the child's kind, so it can be updated before the
      // child's own subtree is handled. In code a `br` ends a line of the listing, and the
      // text after it stays where it is.
      if (c->is_element()) {
        f.br = tag_name_lower(*c) == "br" ? f.br + 1 : 0;
      } else if (c->is_text()) {
        if (f.br >= 2 && !code && !trim(c->data()).empty()) {
          f.wrap.push_back(c);
          f.br = 0;
        }
      }
      if (pruned_at_once(*c, code)) f.remove.push_back(c);
      else if (c->is_html("noscript") && took_noscript_picture(*c, f.remove, code)) f.remove.push_back(c);
      else if (c->child_count() > 0) {
        stack.push_back(Frame{c, listings.enter(*c, f.listing)});
        continue;
      }
      listings.leave(*c, f.listing);
      continue;
    }
    Node* n = f.node;
    n->remove_children(f.remove);
    for (Node* t : f.wrap) {
      // The new paragraph takes the text's place, so no sibling moves.
      auto p = Node::element("p");
      Node* raw = p.get();
      raw->append_child(n->replace_child(t, std::move(p)));
    }
    stack.pop_back();
    if (!stack.empty()) listings.leave(*n, stack.back().listing);
  }
  return false;
}

}  // namespace

bool prune_document(Node& top) {
  ListingEnds ends;
  return prune(top, ends);
}

float class_weight(const Node& n) {
  if (!n.is_element()) return 0.0f;
  float w = 0.0f;
  for (const char* attr : {"id", "class"}) {
    auto v = attribute_value(n, attr);
    if (!v) continue;
    if (matches(Pattern::PositiveClass, *v)) w += 25.0f;
    if (matches(Pattern::NegativeClass, *v)) w -= 25.0f;
  }
  return w;
}

float link_density(const Node& n) {
  std::size_t total = text_length(n);
  if (total == 0) return 0.0f;
  std::vector<Node*> anchors;
  find_descendants(n, "a", anchors);
  float sum = 0.0f;
  for (Node* a : anchors) sum += static_cast<float>(text_length(*a));
  return sum / static_cast<float>(total);
}

namespace {

// is_scoring_block, given the node's text length and a way to search below it (which runs
// only for the division-like tags).
template <class HasBlockBelow>
bool scoring_block(const Node& n, std::size_t length, HasBlockBelow has_block_below) {
  if (length < 20) return false;
  auto name = tag_name_lower(n);
  if (!name) return false;
  if (*name == "p") return true;
  if (*name == "div" || *name == "article" || *name == "center" || *name == "section")
    return !has_block_below();
  return false;
}

}  // namespace

bool is_scoring_block(const Node& n) {
  return scoring_block(n, text_length(n), [&] { return has_descendant_tag(n, block_level_tags()); });
}

float content_score(const Node& n) {
  std::string t;
  collect_text(n, t);
  return text_score(PunctuationCount(t).matches(), char_count(t));
}

namespace {

// The candidates of a scoring walk over a measured tree, under the measure's numbers of their
// nodes. Numbers stand for the keys: a node's key is as long as the node is deep, and building
// the keys of each block's parent and grandparent cost the depth again for every block. The
// byte order of the keys is taken only where it decides (the selection's ties).
using Candidates = std::unordered_map<std::size_t, ScoredCandidate>;

void score_measured(Node& root, const SubtreeMeasure& m, Candidates& out) {
  auto ensure = [&](Node* node, std::size_t number) -> ScoredCandidate& {
    auto it = out.find(number);
    if (it != out.end()) return it->second;
    float score = base_score(tag_name_lower(*node).value_or("")) + class_weight(*node);
    return out.emplace(number, ScoredCandidate{node, score}).first->second;
  };
  std::size_t i = 0;
  for (Node* n = &root; n; n = html::next_in_tree(n, &root), ++i) {
    if (!scoring_block(*n, m.text_length(i), [&] { return m.has_block_level_descendant(i); })) continue;
    float s = m.content_score(i);
    // Only nodes of the walk become candidates: the root's parent is none of them.
    const std::size_t p = m.parent_of(i);
    if (p == SubtreeMeasure::kNone) continue;
    const std::size_t g = m.parent_of(p);
    ScoredCandidate& pc = ensure(n->parent(), p);
    pc.score += s;
    ScoredCandidate* gc = nullptr;
    if (g != SubtreeMeasure::kNone) {
      gc = &ensure(n->parent()->parent(), g);
      gc->score += s * 0.5f;
    }
    pc.score += s;
    if (gc) gc->score += s;
  }
}

}  // namespace

void score_candidates(Node& root, CandidateTable& table) {
  Candidates found;
  score_measured(root, SubtreeMeasure(root, SubtreeMeasure::WithTextScores), found);
  for (const auto& [number, cand] : found) table.emplace(node_key(*cand.node), cand);
}

namespace {

bool empty_block_tag(const std::string& name, bool top) {
  return name == "p" || name == "div" || name == "li" || name == "dt" || name == "dd" || (top && name == "canvas");
}

}  // namespace

bool is_empty_block(const Node& top) {
  auto own = tag_name_lower(top);
  if (!own || !empty_block_tag(*own, true)) return false;
  // Every element child must itself be an empty p/div/li/dt/dd: check the whole closure.
  std::vector<const Node*> todo{&top};
  while (!todo.empty()) {
    const Node* n = todo.back();
    todo.pop_back();
    for (std::size_t i = 0; i < n->child_count(); ++i) {
      const Node* c = n->child(i);
      if (c->is_text()) {
        if (!trim(c->data()).empty()) return false;
      } else if (c->is_element()) {
        if (!empty_block_tag(*tag_name_lower(*c), false)) return false;
        todo.push_back(c);
      }
    }
  }
  return true;
}

namespace {

bool absolutize(Node& n, const char* attr, const url::Url& page_url) {
  auto v = attribute_value(n, attr);
  if (!v) return false;
  if (v->rfind("//", 0) == 0 || v->rfind("http://", 0) == 0 || v->rfind("https://", 0) == 0) return true;
  if (auto resolved = page_url.join(*v)) set_attribute(n, attr, resolved->href());
  return true;
}

// Where a judged node stands: what its ancestors say of it.
struct Placement {
  bool preformatted = false;  // it is a pre or a pre's own content (listing.hpp)
  PictureStanding pictures;
};

// The node is number `i` of the measure, taken before cleaning began: nothing below the node
// has been touched yet when it is judged.
bool is_boilerplate(const Node& n, const std::unordered_map<const Node*, float>& scores,
                    const SubtreeMeasure& m, std::size_t i, Placement at) {
  // A listing's lines and the marks in them are the code's, whatever they look like.
  if (at.preformatted) return false;
  float w = class_weight(n);
  auto it = scores.find(&n);
  float c = it == scores.end() ? 0.0f : it->second;
  if (w + c < 0.0f) return true;

  std::int32_t t = 0;
  bool own_text = false;
  for (std::size_t k = 0; k < n.child_count(); ++k) {
    const Node* ch = n.child(k);
    if (!ch->is_text()) continue;
    const std::size_t trimmed = trim(ch->data()).size();
    if (trimmed >= 20) ++t;
    own_text = own_text || trimmed > 0;
  }
  std::int32_t p = m.count_below(i, SubtreeMeasure::P), img = m.count_below(i, SubtreeMeasure::Img),
               li = m.count_below(i, SubtreeMeasure::Li), input = m.count_below(i, SubtreeMeasure::Input),
               embed = m.count_below(i, SubtreeMeasure::Embed);
  std::int32_t para = p + t;
  float d = m.link_density(i);
  std::size_t len = m.text_length(i);

  const BoxPictures pictures(n, m, i, at.pictures);
  if (img > p + 2 * t && !pictures.spare_image_test(p + 2 * t)) return true;
  if (li - 100 > para && tag_name_lower(n) != "ul") return true;
  if (static_cast<float>(input) > std::floor(static_cast<float>(para) / 3.0f)) return true;
  // A short listing is short text too: it is not what makes its container boilerplate.
  if (len < 25 && img != 1 && img != 2 && !pictures.spare_length_test() && m.count_below(i, SubtreeMeasure::Pre) == 0)
    return true;
  if (w < 25.0f && d > 0.2f && !pictures.spare_link_density()) return true;
  if (embed > 1 || (embed == 1 && len < 35)) return true;
  return false;
}

bool removed_tag(const std::string& t) {
  return t == "script" || t == "link" || t == "style" || t == "noscript" || t == "meta" ||
         t == "h1" || t == "object" || t == "header" || t == "footer" || t == "aside";
}

// Step 1 of the cleaning: the verdict on the node as it stands, then the attribute strip.
bool goes(Node& n, const url::Url& page_url, const std::unordered_map<const Node*, float>& scores,
          const SubtreeMeasure& m, std::size_t i, Placement at) {
  bool verdict = false;
  switch (n.kind()) {
    case html::NodeKind::Text: verdict = trim(n.data()).empty(); break;
    case html::NodeKind::Comment: verdict = true; break;
    case html::NodeKind::Document:
    case html::NodeKind::Doctype: break;
    case html::NodeKind::Element: {
      std::string name = *tag_name_lower(n);
      if (removed_tag(name)) verdict = true;
      else if (name == "img") {
        if (shows_nothing(n)) verdict = true;
        else {
          if (auto source = picture_source(n)) n.set_attribute("src", std::move(*source));
          verdict = !absolutize(n, "src", page_url);
        }
      }
      // In a listing an anchor without a target marks a place in the code (a reference's
      // number, say): its text is the code's.
      else if (name == "a") verdict = !absolutize(n, "href", page_url) && !at.preformatted;
      else if (name == "form" || name == "table" || name == "ul" || name == "div")
        verdict = is_boilerplate(n, scores, m, i, at);
      remove_attribute(n, "id");
      remove_attribute(n, "class");
      remove_attribute(n, "style");
      break;
    }
  }
  return verdict;
}

// is_empty_block of a node whose children have all been judged, the condemned ones removed
// (in a `pre` nothing of its own is left empty: an empty line of a listing is the code's): a blank
// text still there waits for the blanks to be settled, and with
// nothing but blanks between the edges of this block it goes then, so it counts as gone; any
// other text is not blank. A p, div, li, dt or dd still there is no empty block, so its closure
// fails. The closure then holds nothing else exactly when no such text and no element is left,
// and the answer needs no walk of the subtree (which cost a deep page its depth again at every
// level).
bool left_empty(const Node& n, bool preformatted) {
  if (preformatted) return false;
  auto own = tag_name_lower(n);
  if (!own || !empty_block_tag(*own, true)) return false;
  for (std::size_t k = 0; k < n.child_count(); ++k) {
    const Node* c = n.child(k);
    if (c->is_element() || (c->is_text() && !trim(c->data()).empty())) return false;
  }
  return true;
}

// How an element stands in a line of text, for the blanks beside it.
enum class Flow {
  Inline,  // the line runs on through its edges: a, em, span, code ...
  Object,  // it stands in the line as a word does, and holds a line of its own: img, input, svg ...
  Break,   // a block or a line break: the line ends at its edges
};

// As a browser lays the element out: the HTML blocks, the parts of lists and tables, and line
// breaks end the line; replaced elements and controls stand in it as a word. Every other HTML
// element, an unknown or custom one too (`x-term`, `o:p`), runs on inline, and so do those never
// shown (`source`, `template`): the blanks on both sides of one collapse to one space. The parts
// of a drawing in svg or math stand in no line of text: each ends the line.
Flow flow_of(const Node& e) {
  static const std::unordered_set<std::string_view> breaks{
      "address", "article", "aside", "blockquote", "body", "br", "caption", "center", "col", "colgroup", "dd",
      "details", "dialog", "dir", "div", "dl", "dt", "fieldset", "figcaption", "figure", "footer", "form",
      "frame", "frameset", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hgroup", "hr", "html", "legend",
      "li", "listing", "main", "menu", "nav", "ol", "optgroup", "option", "p", "plaintext", "pre", "search",
      "section", "summary", "table", "tbody", "td", "tfoot", "th", "thead", "tr", "ul", "xmp"};
  static const std::unordered_set<std::string_view> objects{
      "applet", "audio", "button", "canvas", "embed", "iframe", "img", "input", "marquee", "math", "meter",
      "object", "picture", "progress", "select", "svg", "textarea", "video"};
  if (objects.contains(e.tag())) return Flow::Object;
  if (breaks.contains(e.tag()) || e.ns() != html::Namespace::Html) return Flow::Break;
  return Flow::Inline;
}

// The blanks the cleaning left for last: every blank text below `top` but a `pre`'s own content
// (there every text stays as written: its line breaks are the code's own, and the edges of its
// content are the edges of a block). Once all else is cleaned, what stays on each side of a
// blank is known. One that stands between two pieces of inline content of one line (texts and
// inline objects), however many edges of inline elements lie between them, is the space
// between two words: it stays, as one space. Every other blank goes: at the edges of a block or
// an inline object, beside a line break, and the blanks of a run after its first.
void settle_blanks(Node& top, ListingEnds& ends) {
  ListingWalk listings(ListingWalk::PreOnly, &ends);
  const int top_context = listings.context_of(top);
  if (listings.own(top_context) && !listings.page_within(top_context)) return;
  std::vector<Node*> going;
  Node* gap = nullptr;       // the first blank since the last piece of inline content
  bool word_before = false;  // inline content since the line began
  auto line_ends = [&] {
    if (gap) going.push_back(gap);
    gap = nullptr;
    word_before = false;
  };
  auto word = [&] {
    if (gap) gap->set_data(" ");
    gap = nullptr;
    word_before = true;
  };
  struct Open {
    Node* node;
    Flow flow;
    int listing;  // the listing context of its children
    bool own;     // it is a listing's own content, which no blank around it sees
    std::size_t next = 0;
  };
  const bool top_own = listings.own(top_context);
  std::vector<Open> open{{&top, Flow::Break, listings.enter(top, top_context), top_own}};
  while (!open.empty()) {
    Open& o = open.back();
    if (o.next == o.node->child_count()) {
      if (!o.own && o.flow == Flow::Break) line_ends();
      if (!o.own && o.flow == Flow::Object) {
        line_ends();
        word_before = true;
      }
      const Node* done = o.node;
      open.pop_back();
      if (!open.empty()) listings.leave(*done, open.back().listing);
      continue;
    }
    Node* c = o.node->child(o.next++);
    if (listings.own(o.listing)) {
      // Walked only to find where the page's content begins in the listing.
      if (c->is_element() && c->child_count() > 0) open.push_back({c, Flow::Inline, listings.enter(*c, o.listing), true});
      else listings.leave(*c, o.listing);
      continue;
    }
    if (c->is_text()) {
      if (!trim(c->data()).empty()) word();
      else if (word_before && !gap) gap = c;
      else going.push_back(c);
      continue;
    }
    if (!c->is_element()) continue;
    const Flow f = flow_of(*c);
    if (f == Flow::Break) line_ends();
    if (f == Flow::Object) {
      word();
      word_before = false;
    }
    const int inner = listings.enter(*c, o.listing);
    // A pre holding nothing but its own content is one block of text kept as written.
    if (!c->is_html("pre") || listings.page_within(inner)) open.push_back({c, f, inner, false});
  }
  // Each parent's blanks in one removal: one at a time costs a renumbering each.
  std::sort(going.begin(), going.end(),
            [](const Node* a, const Node* b) { return std::less<const Node*>{}(a->parent(), b->parent()); });
  for (auto run = going.begin(); run != going.end();) {
    auto end = std::find_if(run, going.end(), [&](const Node* n) { return n->parent() != (*run)->parent(); });
    (*run)->parent()->remove_children(std::vector<Node*>(run, end));
    run = end;
  }
}

// Candidates are looked up by node: while a node is judged, no child list on its path has
// changed yet, so its node and its key name the same candidate.
bool clean_scored(Node& top, const url::Url& page_url, const std::unordered_map<const Node*, float>& scores,
                  ListingEnds& ends) {

  struct Frame {
    Frame(Node* n, bool g, Placement a, int l, PictureParent p) : node(n), goes(g), at(a), listing(l), pictures(p) {}
    Node* node;
    bool goes;
    Placement at;
    int listing;  // the listing context of its children
    PictureParent pictures;  // what the node says of its children's pictures
    std::size_t next = 0;
    std::vector<Node*> noted;
  };
  // Nodes are judged in document order, each before its subtree changes: the measure's order.
  const SubtreeMeasure measure(top, SubtreeMeasure::WithoutTextScores);
  std::size_t number = 0;
  std::deque<Frame> stack;  // a frame stays where it is while its children are judged
  ListingWalk listings(ListingWalk::PreOnly, &ends);
  const int top_context = listings.context_of(top);
  Placement top_at;
  top_at.preformatted = top.is_html("pre") || listings.own(top_context);
  const PictureMeasure pictures(measure);
  top_at.pictures = PictureStanding::of_top(top);
  top_at.pictures.measure = &pictures;
  stack.push_back(Frame{&top, goes(top, page_url, scores, measure, number, top_at), top_at,
                        listings.enter(top, top_context), PictureParent(top, measure, number, top_at.pictures)});
  ++number;
  bool answer = false;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.node->child_count()) {
      Node* c = f.node->child(f.next++);
      // Texts stay for now: the blank ones are settled below, once all else is cleaned.
      if (c->is_text()) {
        ++number;
        listings.leave(*c, f.listing);
        continue;
      }
      const Placement at{c->is_html("pre") || listings.own(f.listing), f.pictures.of_child(*c, number)};
      bool g = goes(*c, page_url, scores, measure, number, at);
      stack.push_back(Frame{c, g, at, listings.enter(*c, f.listing), PictureParent(*c, measure, number, at.pictures)});
      ++number;
      continue;
    }
    f.node->remove_children(f.pictures.going(f.noted, *f.node));
    bool result = f.goes || left_empty(*f.node, f.at.preformatted);
    Node* done = f.node;
    stack.pop_back();
    if (stack.empty()) {
      answer = result;
    } else {
      listings.leave(*done, stack.back().listing);
      if (result) stack.back().noted.push_back(done);
    }
  }
  settle_blanks(top, ends);
  return answer;
}

}  // namespace

bool clean_candidate(Node& top, const url::Url& page_url, const CandidateTable& table) {
  std::unordered_map<const Node*, float> scores;
  for (const auto& [key, cand] : table) scores.emplace(cand.node, cand.score);
  ListingEnds ends;
  return clean_scored(top, page_url, scores, ends);
}

std::string extract_main_content(const std::string& page, const url::Url& page_url) {
  // The tree and the measures of it below live within the room the parse takes.
  rt::PageRoom::Ticket room;
  // The pruning below removes every script and style element before anything reads the tree.
  html::Document doc =
      html::Document::parse(page, html::Document::ScriptStyleText::Skip, rt::PageRoom::process().enter_into(room));
  ListingEnds ends;  // where the listings left open end, for both stages
  prune(doc.root(), ends);
  Node* best = &doc.root();
  std::unordered_map<const Node*, float> scores;
  {
    // Scoring and selection change no node, so one measure of the document serves both.
    const SubtreeMeasure measure(doc.root(), SubtreeMeasure::WithTextScores);
    Candidates candidates;
    score_measured(doc.root(), measure, candidates);
    // The winner is the first candidate in key order of those with the highest positive score:
    // the order is looked at only when several share it.
    float best_score = 0.0f;
    std::unordered_set<const Node*> tied;
    Node* first = nullptr;  // the first to reach the best score
    for (auto& [number, cand] : candidates) {
      float s = cand.score * (1.0f - measure.link_density(number));
      cand.score = s;
      scores.emplace(cand.node, s);
      if (s > best_score) {
        best_score = s;
        tied.clear();
        first = cand.node;
      }
      if (s > 0.0f && s == best_score) tied.insert(cand.node);
    }
    if (tied.size() == 1) best = first;
    else if (tied.size() > 1) best = first_by_key(doc.root(), tied);
  }
  clean_scored(*best, page_url, scores, ends);
  return html::inner_html(*best);
}

}  // namespace cv::extract
