#pragma once
// What the browser would show in place of an image's `src`: the `srcset` and `sizes` of its tag
// and the <source> elements of the <picture> that holds it. The browser prefers them to `src`, so
// an image the rewrite takes over (its tag holds the placeholder of a recorded image) loses them:
// otherwise the reader would fetch them from their host on every read and show broken boxes
// offline, though the one downloaded file is on disk. Attributes the browser does not read
// (`data-srcset`, say) stay.
//
// Stored HTML is rewritten as text, never parsed and serialised again, so every byte not taken
// out stays as it came: tags are read here as the HTML tokenizer reads them.
//
// This is also the one reading of an image tag that the rewrite, the note's image step and the
// page follow (the page's own copy is ui/src/lib/imageTags.ts): attribute names in any case, a
// name never found inside another (`data-src` is not `src`), values quoted or not, the first of
// two attributes of one name. A lazy-loaded image, whose script would have copied its address
// from a data- attribute into `src`, is read as that address.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

// One attribute of a start tag, as offsets into the tag's text.
struct TagAttribute {
  static constexpr std::size_t npos = std::string_view::npos;
  std::size_t begin = 0;  // its name's first character
  std::size_t name_end = 0;
  std::size_t value_begin = npos;  // inside the quotes; npos when it has no value
  std::size_t value_end = npos;
  std::size_t end = 0;  // after its value (and the closing quote)
};

// An image tag of a page and where its image's address stands.
struct ImageTag {
  std::string_view text;  // "<img" up to after its ">"
  std::vector<TagAttribute> attributes;  // in order; a repeated name's later ones left out
  int src = -1;     // its `src` attribute, when it has one
  int source = -1;  // the attribute holding the image's address (`src` or a lazy one), when any
  std::string_view address;  // the address as written there (entities not decoded)

  const TagAttribute* attribute(std::string_view lower_name) const;
  std::string_view value(const TagAttribute& a) const;
};

// Where a lazy-loaded image's real address stands: the attribute (a lower-case name) and its
// value, the best candidate of a `data-srcset` list.
struct LazySource {
  std::string_view name;
  std::string_view address;
};

// Which addresses a reader may take as an image's source; null takes any.
using UsableAddress = bool (*)(std::string_view address);

// The candidate of a srcset list with the largest width or density ("a.png 1x, b.png 2x" gives
// b.png), the first of equals, among the usable ones; empty for a list without one.
std::string_view best_candidate(std::string_view list, UsableAddress usable = nullptr);

// The lazy source of an image whose `src` is left to a script (missing, empty, a data:
// picture, or beside a class that names lazy loading), given the image's attribute values by
// lower-case name (none where the image has no such attribute); none for any other image.
// Addresses that are not usable are passed over as stand-ins are. The address views what
// `value_of` gave.
std::optional<LazySource> lazy_source(
    const std::function<std::optional<std::string_view>(std::string_view name)>& value_of,
    UsableAddress usable = nullptr);

// Reads the image tags of a page in order, as the tokenizer finds them (none in a comment).
class ImageTagReader {
 public:
  explicit ImageTagReader(std::string_view page) : page_(page) {}
  // The next image tag; false at the end of the page, or where the page ends inside a tag.
  bool next(ImageTag& tag);

 private:
  std::string_view page_;
  std::size_t pos_ = 0;
};

// The tag with its `src` holding value in double quotes: the attribute's value replaced, or the
// attribute put right after "<img" when the tag has none. Every other byte stays.
std::string with_source(const ImageTag& tag, std::string_view value);

// Takes the `srcset` and `sizes` attributes out of an image tag, "<img" up to its closing ">".
void drop_image_candidates(std::string& tag);

// Copies the text between image tags into the output, keeping track of the <picture> open where
// it ends. With drop (the image after the text is taken over), the <source> tags of that picture
// in the text are left out; those of a <video> or <audio> inside it are theirs and stay.
class PictureSources {
 public:
  void copy(std::string& out, std::string_view text, bool drop);

 private:
  bool in_picture_ = false;
  int media_depth_ = 0;  // <video> and <audio> open inside the picture
};

}  // namespace cv
