#include "extract/article_pictures.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <vector>

#include "articles/image_candidates.hpp"
#include "extract/subtree_measure.hpp"
#include "formats/ascii_text.hpp"
#include "formats/base64.hpp"
#include "formats/error.hpp"
#include "formats/url.hpp"

namespace cv::extract {

namespace {

bool is_blank(const Node& n) {
  return n.kind() == html::NodeKind::Comment || (n.is_text() && trim(n.data()).empty());
}

// The image an element is, or holds alone: through elements that each hold one element and no
// text. Null for any other element.
Node* single_image(Node& e) {
  for (Node* n = &e;;) {
    if (n->is_html("img")) return n;
    Node* only = nullptr;
    for (std::size_t k = 0; k < n->child_count(); ++k) {
      Node* c = n->child(k);
      if (c->is_element()) {
        if (only) return nullptr;
        only = c;
      } else if (c->is_text() && !trim(c->data()).empty()) {
        return nullptr;
      }
    }
    if (!only) return nullptr;
    n = only;
  }
}

// Whether the image has a source to show: its own `src`, or one the cleaning gives it.
bool has_source(const Node& img) { return img.has_attribute("src") || picture_source(img); }

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii::lower(s.substr(0, prefix.size())) == prefix;
}

// Whether an address is a web address or one relative to the page, as the URL parser reads it
// (blanks and control characters around it dropped, tabs and line breaks inside it too): a
// script (javascript:, vbscript:), a document in a data: address or any other scheme is none.
bool web_address(std::string_view v) {
  std::string s;
  for (char c : v)
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  std::string_view t = s;
  while (!t.empty() && static_cast<unsigned char>(t.front()) <= 0x20) t.remove_prefix(1);
  if (t.empty() || !ascii::is_alpha(t.front())) return true;  // no scheme: relative
  std::size_t k = 1;
  while (k < t.size() && (ascii::is_alpha(t[k]) || (t[k] >= '0' && t[k] <= '9') || t[k] == '+' || t[k] == '-' ||
                          t[k] == '.'))
    ++k;
  if (k == t.size() || t[k] != ':') return true;  // "a.png", "img/x:y.png"
  const std::string scheme = ascii::lower(t.substr(0, k));
  return scheme == "http" || scheme == "https";
}

// The pixels a width or height declares, read as a browser reads a dimension: leading blanks,
// digits and a fraction, whatever follows ("1px" is 1). None for a percentage or no digits.
std::optional<double> declared_pixels(std::string_view v) {
  std::size_t k = 0;
  while (k < v.size() && ascii::is_space(v[k])) ++k;
  const std::size_t digits = k;
  while (k < v.size() && ((v[k] >= '0' && v[k] <= '9') || v[k] == '.')) ++k;
  if (k == digits || v.substr(digits, k - digits) == ".") return std::nullopt;
  if (k < v.size() && v[k] == '%') return std::nullopt;
  return std::strtod(std::string(v.substr(digits, k - digits)).c_str(), nullptr);
}

// The services whose share pages a share button links to: a host (and its subdomains) and the
// beginning of the path, in lower case.
struct ShareService {
  std::string_view host;
  std::string_view path;
};
constexpr ShareService kShareServices[] = {
    {"facebook.com", "/sharer"},         {"facebook.com", "/share.php"},     {"facebook.com", "/dialog/share"},
    {"facebook.com", "/dialog/feed"},    {"facebook.com", "/dialog/send"},   {"twitter.com", "/intent/"},
    {"twitter.com", "/share"},           {"x.com", "/intent/"},              {"x.com", "/share"},
    {"linkedin.com", "/sharearticle"},   {"linkedin.com", "/sharing/"},      {"linkedin.com", "/cws/share"},
    {"reddit.com", "/submit"},           {"pinterest.com", "/pin/create"},   {"api.whatsapp.com", "/send"},
    {"web.whatsapp.com", "/send"},       {"wa.me", "/"},                     {"telegram.me", "/share"},
    {"t.me", "/share"},                  {"tumblr.com", "/share"},           {"tumblr.com", "/widgets/share"},
    {"vk.com", "/share.php"},            {"getpocket.com", "/save"},         {"getpocket.com", "/edit"},
    {"news.ycombinator.com", "/submitlink"}, {"bsky.app", "/intent/compose"}, {"threads.net", "/intent/"},
    {"buffer.com", "/add"},              {"bufferapp.com", "/add"},          {"flipboard.com", "/bookmarklet"},
    {"xing.com", "/spi/shares"},         {"xing.com", "/social/share"},      {"service.weibo.com", "/share"},
    {"line.me", "/r/msg"},               {"social-plugins.line.me", "/lineit/share"},
    {"addtoany.com", "/add_to"},         {"addtoany.com", "/share"},         {"digg.com", "/submit"},
    {"mix.com", "/add"},                 {"connect.ok.ru", "/offer"},        {"web.skype.com", "/share"},
    {"sns.qzone.qq.com", "/cgi-bin/qzshare"}, {"douban.com", "/share/"},     {"douban.com", "/recommend"},
};

// Whether a link leads to a sharing service's page for sharing the article: one of the services
// above, or a mail without a recipient of its own (mailto:?subject=...).
bool shares_the_article(std::string_view href) {
  href = ascii::trim(href);
  if (starts_with_ci(href, "mailto:")) return href.substr(7).starts_with('?');
  std::string absolute(href);
  if (href.starts_with("//")) absolute = "https:" + absolute;
  const auto u = url::Url::parse(absolute);
  if (!u || (u->scheme() != "http" && u->scheme() != "https")) return false;
  const std::string host = u->host();
  const std::string path = ascii::lower(u->pathname());
  for (const ShareService& s : kShareServices) {
    const bool host_is = host == s.host || (host.size() > s.host.size() && host.ends_with(s.host) &&
                                            host[host.size() - s.host.size() - 1] == '.');
    if (host_is && path.starts_with(s.path)) return true;
  }
  return false;
}

// A table laid out as data rather than for the page's layout: header cells, a caption, or
// many rows of cells, and no table nested in it (layouts nest tables). Its images are what it
// tabulates. The walk stops at a nested table, so each node is met by the walk of the nearest
// table above it alone.
bool laid_out_as_data(const Node& table) {
  constexpr int kManyRows = 10;
  bool headed = false;
  int rows = 0;
  for (const Node* n = html::next_in_tree(&table, &table); n; n = html::next_in_tree(n, &table)) {
    if (!n->is_element()) continue;
    auto name = tag_name_lower(*n);
    if (*name == "table") return false;
    if (*name == "th" || *name == "caption") headed = true;
    else if (*name == "tr") ++rows;
  }
  return headed || rows >= kManyRows;
}

// A list whose every item is one picture (a gallery): each child element an `li` holding one
// image, the list holding no other image or item.
bool list_of_pictures(const Node& n, const SubtreeMeasure& m, std::size_t i) {
  if (tag_name_lower(n) != "ul") return false;
  std::int32_t items = 0;
  std::size_t number = i + 1;
  for (std::size_t k = 0; k < n.child_count(); number += m.size(number), ++k) {
    const Node* c = n.child(k);
    if (!c->is_element()) continue;
    if (tag_name_lower(*c) != "li" || m.count_below(number, SubtreeMeasure::Img) != 1 || m.pictures(number) != 1)
      return false;
    ++items;
  }
  return items > 0 && m.count_below(i, SubtreeMeasure::Li) == items &&
         m.count_below(i, SubtreeMeasure::Img) == items;
}

// What a child of a box is beside the box's pictures.
enum class Part {
  Picture,  // it is, or holds, kept pictures and no text
  Caption,  // a block of text and nothing else: no image, list, listing, field or embed, one paragraph at most
  Silent,   // neither text nor a picture (an empty block, a button's icon font)
  Other,
};

Part part_of(const Node& c, const SubtreeMeasure& m, std::size_t number) {
  const std::int32_t pictures = m.pictures(number) + (m.is_picture(number) ? 1 : 0);
  const bool text = m.text_length(number) > 0;
  if (pictures > 0) return text ? Part::Other : Part::Picture;
  if (!text) return Part::Silent;
  using M = SubtreeMeasure;
  const bool caption = c.is_element() && !c.is_html("a") && m.count_below(number, M::Img) == 0 &&
                       m.count_below(number, M::Li) == 0 && m.count_below(number, M::Pre) == 0 && !c.is_html("pre") &&
                       m.count_below(number, M::Input) == 0 && m.count_below(number, M::Embed) == 0 &&
                       m.count_below(number, M::P) <= 1;
  return caption ? Part::Caption : Part::Other;
}

// How a box is made: whether it holds text of its own, and what its children are beside its
// pictures, with the text of the links in its captions.
struct BoxParts {
  bool own_text = false;
  std::int32_t pictures = 0;  // children that are pictures
  std::int32_t captions = 0;
  std::int32_t others = 0;
  std::size_t caption_links = 0;
};

BoxParts box_parts(const Node& n, const SubtreeMeasure& m, std::size_t i) {
  BoxParts parts;
  std::size_t number = i + 1;
  for (std::size_t k = 0; k < n.child_count(); number += m.size(number), ++k) {
    const Node* c = n.child(k);
    if (c->is_text()) {
      parts.own_text = parts.own_text || !trim(c->data()).empty();
      continue;
    }
    switch (part_of(*c, m, number)) {
      case Part::Picture: ++parts.pictures; break;
      case Part::Caption:
        ++parts.captions;
        parts.caption_links += m.anchor_text(number);
        break;
      case Part::Silent: break;
      case Part::Other: ++parts.others; break;
    }
  }
  return parts;
}

// A box of kept pictures and their captions: beside its pictures, one or two blocks of text
// (a caption, and the credit beside it), and nothing else that holds text.
bool captioned_box(const BoxParts& parts) {
  return parts.pictures > 0 && !parts.own_text && parts.others == 0 && parts.captions > 0 && parts.captions <= 2;
}

// A box of kept pictures without paragraphs or text of its own, whatever stands beside them.
bool picture_box(const BoxParts& parts, const SubtreeMeasure& m, std::size_t i) {
  return m.pictures(i) > 0 && !parts.own_text && m.count_below(i, SubtreeMeasure::P) == 0;
}

}  // namespace

// Bottom up: a node's children are numbered after it, so one backward sweep sees each node
// complete before it is added into its parent. An image lies in the nearest link above it; a
// list counts the images in links below it, and passes over those in none.
void PictureMeasure::take() const {
  facts_.assign(m_.count(), Facts{});
  for (std::size_t i = m_.count(); i-- > 0;) {
    Facts& f = facts_[i];
    const Node& n = m_.node(i);
    if (n.is_html("img")) ++f.unlinked;
    if (n.is_html("a") && f.unlinked > 0) {
      const auto href = n.attribute("href");
      (href && shares_the_article(*href) ? f.shares : f.other_links) += f.unlinked;
      f.unlinked = 0;
    }
    if (m_.pictures(i) > 0) {
      if (const BoxParts parts = box_parts(n, m_, i); captioned_box(parts)) f.caption_links += parts.caption_links;
    }
    const std::size_t up = m_.parent_of(i);
    if (up == SubtreeMeasure::kNone) continue;
    Facts& p = facts_[up];
    if (m_.pictures(i) > 0) p.caption_links += f.caption_links;
    p.shares += f.shares;
    p.other_links += f.other_links;
    p.unlinked += f.unlinked;
  }
}

std::size_t PictureMeasure::links_in_captions(std::size_t i) const {
  if (facts_.empty()) take();
  return facts_[i].caption_links;
}

bool PictureMeasure::shares_alone(std::size_t i) const {
  if (facts_.empty()) take();
  return facts_[i].shares > 0 && facts_[i].other_links == 0;
}

Node* stand_in_before(const Node& noscript) {
  Node* slot = nullptr;
  for (Node* s = noscript.previous_sibling(); s; s = s->previous_sibling()) {
    if (is_blank(*s)) continue;
    if (!s->is_element()) break;
    Node* img = single_image(*s);
    if (!img) break;
    if (img == s && !has_source(*img)) {
      if (!slot) slot = img;
      continue;
    }
    return img;
  }
  return slot;
}

std::unique_ptr<Node> noscript_picture(const Node& noscript) {
  if (noscript.child_count() != 1 || !noscript.child(0)->is_text()) return nullptr;
  const std::string_view text = trim(noscript.child(0)->data());
  // Only a text that opens with an image may be one: no other is parsed.
  if (text.size() < 5 || !starts_with_ci(text, "<img") ||
      !(ascii::is_space(text[4]) || text[4] == '/' || text[4] == '>'))
    return nullptr;
  html::Document doc;
  try {
    // A document whose first tag is an image: its body holds what a fragment of the text holds.
    doc = html::Document::parse(std::string(text));
  } catch (const cv::Error&) {
    return nullptr;  // over the budget any parse of a page has
  }
  Node* head = doc.head();
  Node* body = doc.body();
  if (!head || !body || head->child_count() > 0) return nullptr;
  Node* img = nullptr;
  for (std::size_t k = 0; k < body->child_count(); ++k) {
    Node* c = body->child(k);
    if (is_blank(*c)) continue;
    if (img || !c->is_html("img")) return nullptr;
    img = c;
  }
  if (!img || !shows_picture(*img)) return nullptr;
  return img->detach();
}

// A lazy-loaded image leaves its `src` to a script that copies the real address from a data-
// attribute, and an image given by its candidates alone (`srcset`, no `src`) is shown from one
// of them. The cleaning takes away the class that may say so and drops an image without `src`,
// so the real address goes into `src` first, where the reader and the image download find it:
// the largest candidate, as of a lazy image's. A script's address is never a picture's.
std::optional<std::string> picture_source(const Node& img) {
  std::deque<std::string> values;  // the views handed out stay where they are
  const auto lazy = lazy_source(
      [&](std::string_view name) -> std::optional<std::string_view> {
        auto v = attribute_value(img, name);
        if (!v) return std::nullopt;
        return values.emplace_back(std::move(*v));
      },
      web_address);
  if (lazy) return std::string(lazy->address);
  if (img.has_attribute("src")) return std::nullopt;
  if (auto set = attribute_value(img, "srcset")) {
    const std::string_view best = best_candidate(*set, web_address);
    if (!best.empty()) return std::string(best);
  }
  return std::nullopt;
}

bool declares_pixel(const Node& img) {
  for (const char* side : {"width", "height"}) {
    const auto v = attribute_value(img, side);
    if (!v) continue;
    if (const auto px = declared_pixels(*v); px && *px < 2.0) return true;
  }
  return false;
}

namespace {

std::string percent_decoded(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t k = 0; k < s.size(); ++k) {
    if (s[k] == '%' && k + 2 < s.size() && hex(s[k + 1]) >= 0 && hex(s[k + 2]) >= 0) {
      out += static_cast<char>(hex(s[k + 1]) * 16 + hex(s[k + 2]));
      k += 2;
    } else {
      out += s[k];
    }
  }
  return out;
}

// Whether an svg document draws nothing: its root element holds no element and no text, with
// nothing before it but an XML declaration. Anything else, or anything this does not read, may
// draw.
bool draws_nothing(std::string_view svg) {
  svg = ascii::trim(svg);
  if (svg.starts_with("<?xml")) {
    const auto end = svg.find("?>");
    if (end == std::string_view::npos) return false;
    svg = ascii::trim(svg.substr(end + 2));
  }
  if (!starts_with_ci(svg, "<svg") || svg.size() < 5 || !(ascii::is_space(svg[4]) || svg[4] == '>' || svg[4] == '/'))
    return false;
  char quote = 0;
  std::size_t k = 4;
  for (; k < svg.size(); ++k) {
    if (quote) {
      if (svg[k] == quote) quote = 0;
    } else if (svg[k] == '"' || svg[k] == '\'') {
      quote = svg[k];
    } else if (svg[k] == '>') {
      break;
    } else if (svg[k] == '<') {
      return false;
    }
  }
  if (k == svg.size()) return false;
  if (svg[k - 1] == '/') return ascii::trim(svg.substr(k + 1)).empty();
  const std::string_view rest = ascii::trim(svg.substr(k + 1));
  return starts_with_ci(rest, "</svg") && ascii::trim(rest.substr(5)) == ">";
}

}  // namespace

bool empty_drawing(const Node& img) {
  const auto src = attribute_value(img, "src");
  if (!src) return false;
  const std::string_view v = ascii::trim(*src);
  if (!starts_with_ci(v, "data:image/svg+xml")) return false;
  const auto comma = v.find(',');
  if (comma == std::string_view::npos) return false;
  const std::string params = ascii::lower(v.substr(0, comma));
  const std::string body = percent_decoded(v.substr(comma + 1));
  if (params.ends_with(";base64")) {
    std::string packed;
    for (char c : body)
      if (!ascii::is_space(c)) packed += c;
    const auto svg = base64::decode(packed);
    return svg && draws_nothing(*svg);
  }
  return draws_nothing(body);
}

bool shows_nothing(const Node& img) { return declares_pixel(img) || empty_drawing(img); }

bool shows_picture(const Node& img) { return has_source(img) && !shows_nothing(img); }

PictureStanding PictureStanding::of_top(const Node& top) {
  PictureStanding s;
  for (const Node* a = top.parent(); a; a = a->parent()) s.in_figure = s.in_figure || a->is_html("figure");
  return s;
}

PictureParent::PictureParent(const Node& n, const SubtreeMeasure& m, std::size_t i, PictureStanding at)
    : m_(&m), at_(at), figure_(n.is_html("figure")), captions_(false) {
  if (!n.is_element() || (m.pictures(i) == 0 && !at.in_caption)) return;
  const BoxParts parts = box_parts(n, m, i);
  // Within a caption, the caption goes on through its one block of text (a figcaption's div).
  captions_ = at.in_caption ? parts.captions == 1 && parts.others == 0 : captioned_box(parts);
}

PictureStanding PictureParent::of_child(const Node& child, std::size_t child_number) {
  PictureStanding s{at_.in_figure || figure_, false, nullptr, at_.measure};
  if (captions_ && !child.is_text() && part_of(child, *m_, child_number) == Part::Caption) {
    s.in_caption = true;
    if (!at_.in_caption) s.box = this;  // a block of a caption goes with its caption
  }
  return s;
}

std::vector<Node*> PictureParent::going(const std::vector<Node*>& noted, const Node& n) const {
  if (held_.empty()) return noted;
  auto is_noted = [&](const Node* c) { return std::find(noted.begin(), noted.end(), c) != noted.end(); };
  for (const Node* d = html::next_in_tree(&n, &n); d;) {
    if (d->parent() == &n && is_noted(d)) {
      d = html::next_skipping_children(d, &n);
      continue;
    }
    if (d->is_html("img")) return noted;  // the cleaning has kept it: a picture stays
    d = html::next_in_tree(d, &n);
  }
  std::vector<Node*> all = noted;
  for (std::size_t k = 0; k < n.child_count(); ++k) {
    Node* c = n.child(k);
    if (!is_noted(c) && std::find(held_.begin(), held_.end(), c) != held_.end()) all.push_back(c);
  }
  return all;
}

BoxPictures::BoxPictures(const Node& box, const SubtreeMeasure& m, std::size_t i, PictureStanding at)
    : box_(box),
      m_(m),
      i_(i),
      at_(at),
      images_(m.count_below(i, SubtreeMeasure::Img)),
      pictures_(m.pictures(i)),
      figure_images_(at.in_figure ? images_ : m.images_in_figures(i)),
      figure_pictures_(at.in_figure ? pictures_ : m.pictures_in_figures(i)),
      shares_(pictures_ > 0 && box.is_html("ul") && at.measure->shares_alone(i)),
      gallery_(images_ > 0 && !shares_ && list_of_pictures(box, m, i)) {}

bool BoxPictures::spare_image_test(std::int32_t text_blocks) const {
  if (shares_) return false;
  return (images_ == 1 && pictures_ == 1) || gallery_ ||
         (images_ - figure_images_ <= text_blocks && figure_pictures_ > 0) ||
         (pictures_ > 0 && tag_name_lower(box_) == "table" && laid_out_as_data(box_));
}

// A caption is as short as its picture needs.
bool BoxPictures::spare_length_test() const {
  if (shares_) return false;
  if (figure_pictures_ > 0 || gallery_) return true;
  if (!at_.in_caption || m_.text_length(i_) == 0) return false;
  if (at_.box) at_.box->hold(box_);
  return true;
}

// A caption links its picture's source or its subject, as many times as it likes; the box is
// judged by its picture, and by the links beside it outside its captions: past one half of its
// text they are the box's point (icons, badges).
bool BoxPictures::spare_link_density() const {
  if (shares_) return false;
  if (at_.in_caption) {
    if (at_.box) at_.box->hold(box_);
    return true;
  }
  if (pictures_ == 0) return false;
  const BoxParts parts = box_parts(box_, m_, i_);
  if (!picture_box(parts, m_, i_) && !captioned_box(parts) && !gallery_) return false;
  return 2 * (m_.anchor_text(i_) - at_.measure->links_in_captions(i_)) < m_.text_length(i_);
}

}  // namespace cv::extract
