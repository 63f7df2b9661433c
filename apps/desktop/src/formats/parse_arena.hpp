#pragma once
// The memory of one parse by the HTML parser library: its many small blocks are carved from
// large chunks and recycled by size, which costs a fraction of a heap allocation each, and
// everything is given back at once when the parse is dropped or abandoned (a parse that a
// failed internal check throws out of cannot free its own blocks).
#include <cstddef>

namespace cv::html::detail {

class ParseArena {
 public:
  ParseArena() = default;
  ~ParseArena() { free_all(); }
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;

  // The parser library's allocator and deallocator; `self` is the arena. Blocks are aligned
  // at 16 bytes.
  static void* allocate(void* self, std::size_t size);
  static void deallocate(void* self, void* ptr);

  // Frees every block, live or recycled.
  void free_all();

 private:
  struct Chunk;
  struct Large;
  struct Free {
    Free* next;
  };
  static constexpr std::size_t kGranule = 16;
  static constexpr std::size_t kClasses = 64;  // small blocks: up to 1 KiB in steps of 16 bytes

  Chunk* chunks_ = nullptr;
  char* cursor_ = nullptr;  // the unused rest of the newest chunk
  std::size_t left_ = 0;
  Large* large_ = nullptr;  // live large blocks, each its own heap block
  Free* free_[kClasses + 1] = {};

  void* carve(std::size_t bytes);
};

}  // namespace cv::html::detail
