// The HTML parse (noscript rewrite included) and its serialisation. A parse that leaves out the
// text of script and style must give the tree of the full parse once both lose those elements.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "formats/error.hpp"
#include "formats/html.hpp"

namespace {

using cv::html::Document;

std::string without_script_style(Document& doc) {
  std::vector<cv::html::Node*> victims;
  for (cv::html::Node* n = cv::html::next_in_tree(&doc.root(), &doc.root()); n;) {
    if (n->is_html("script") || n->is_html("style")) {
      victims.push_back(n);
      n = cv::html::next_skipping_children(n, &doc.root());
    } else {
      n = cv::html::next_in_tree(n, &doc.root());
    }
  }
  for (cv::html::Node* v : victims) v->detach();
  return cv::html::inner_html(doc.root());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  try {
    Document full = Document::parse(in);
    (void)cv::html::outer_html(full.root());
    Document lean = Document::parse(in, Document::ScriptStyleText::Skip);
    std::string a = without_script_style(full), b = without_script_style(lean);
    if (a != b) {
      std::fprintf(stderr, "the parses differ\nfull:\n%s\nwithout script and style text:\n%s\n", a.c_str(),
                   b.c_str());
      std::abort();
    }
  } catch (const cv::Error&) {
  }
  return 0;
}
