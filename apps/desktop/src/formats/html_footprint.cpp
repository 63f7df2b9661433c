// What a tree of formats/html.hpp takes from the allocator, for the room its parse keeps.
#include <algorithm>
#include <string>

#include "formats/html.hpp"

namespace cv::html {

namespace {

// What the allocator takes for a block of n bytes: its size word, rounded up to the 16 bytes
// its chunks come in, 32 at the least; a large block is mapped on its own, in whole pages
// (glibc's malloc on 64-bit machines; others take no more).
std::size_t block(std::size_t n) {
  constexpr std::size_t kMapped = 128u << 10, kPage = 4096;
  if (n >= kMapped) return (n + 2 * sizeof(std::size_t) + kPage - 1) & ~(kPage - 1);
  return std::max<std::size_t>(32, (n + sizeof(std::size_t) + 15) & ~std::size_t{15});
}

// The block of a text's characters; short texts live inside the string itself.
std::size_t text(const std::string& s) {
  static const std::size_t kInline = std::string().capacity();
  return s.capacity() > kInline ? block(s.capacity() + 1) : 0;
}

template <class T>
std::size_t array(const std::vector<T>& v) {
  return v.capacity() > 0 ? block(v.capacity() * sizeof(T)) : 0;
}

}  // namespace

std::size_t Document::footprint() const {
  std::size_t bytes = 0;
  for (const Node* n = root_.get(); n; n = next_in_tree(n, root_.get())) {
    bytes += block(sizeof(Node)) + text(n->name_) + array(n->attrs_) + array(n->children_);
    for (const Attribute& a : n->attrs_) bytes += text(a.name) + text(a.value);
  }
  return bytes;
}

}  // namespace cv::html
