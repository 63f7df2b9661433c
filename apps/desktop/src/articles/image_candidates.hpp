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
#include <cstddef>
#include <string>
#include <string_view>

namespace cv {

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
