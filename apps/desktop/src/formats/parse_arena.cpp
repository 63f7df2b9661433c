/*
 * Hands out 16-byte-aligned blocks along two paths: sizes up to 1024 come from a per-class free
 * list or, when that is empty, from the current chunk, and bigger ones get their own malloc. The
 * word below each block records which path it took, and deallocate relies on it. Chunk memory goes
 * back to the heap only in free_all.
 */
#include "formats/parse_arena.hpp"

#include <cstdlib>
#include <new>

namespace cv::html::detail {

// Every block is preceded by one granule whose last word holds its size class (0: large).
// A large block's granule is itself preceded by the links of the list of live large blocks.
struct ParseArena::Chunk {
  Chunk* next;
};
struct alignas(16) ParseArena::Large {
  Large* prev;
  Large* next;
};

namespace {
constexpr std::size_t kChunkBytes = 256 * 1024;
constexpr std::size_t kChunkHeader = 16;  // keeps the first block aligned

std::size_t& class_of(void* block) { return static_cast<std::size_t*>(block)[-1]; }
}  // namespace

void* ParseArena::carve(std::size_t bytes) {
  // The rest of the old chunk is given up; the largest request, 16 + 1024 bytes, always fits a
  // fresh one.
  if (bytes > left_) {
    void* raw = std::malloc(kChunkBytes);
    if (!raw) throw std::bad_alloc();
    auto* c = static_cast<Chunk*>(raw);
    c->next = chunks_;
    chunks_ = c;
    cursor_ = static_cast<char*>(raw) + kChunkHeader;
    left_ = kChunkBytes - kChunkHeader;
  }
  void* out = cursor_;
  cursor_ += bytes;
  left_ -= bytes;
  return out;
}

void* ParseArena::allocate(void* self, std::size_t size) {
  auto* a = static_cast<ParseArena*>(self);
  // Zero bytes take class 1, since 0 marks a large block; 17 bytes give (17 + 15) / 16 = 2, a
  // 32-byte block.
  std::size_t cls = size == 0 ? 1 : (size + kGranule - 1) / kGranule;
  if (cls <= kClasses) {
    if (Free* f = a->free_[cls]) {
      // The class word sits below the block, where the free link does not reach, so it still holds
      // on reuse.
      a->free_[cls] = f->next;
      return f;
    }
    char* block = static_cast<char*>(a->carve(kGranule + cls * kGranule)) + kGranule;
    class_of(block) = cls;
    return block;
  }
  void* raw = std::malloc(sizeof(Large) + kGranule + size);
  if (!raw) throw std::bad_alloc();
  auto* l = static_cast<Large*>(raw);
  l->prev = nullptr;
  l->next = a->large_;
  if (a->large_) a->large_->prev = l;
  a->large_ = l;
  char* block = static_cast<char*>(raw) + sizeof(Large) + kGranule;
  class_of(block) = 0;
  return block;
}

void ParseArena::deallocate(void* self, void* ptr) {
  if (!ptr) return;
  auto* a = static_cast<ParseArena*>(self);
  std::size_t cls = class_of(ptr);
  if (cls != 0) {
    auto* f = static_cast<Free*>(ptr);
    f->next = a->free_[cls];
    a->free_[cls] = f;
    return;
  }
  auto* l = reinterpret_cast<Large*>(static_cast<char*>(ptr) - kGranule - sizeof(Large));
  if (l->prev) l->prev->next = l->next;
  else a->large_ = l->next;
  if (l->next) l->next->prev = l->prev;
  std::free(l);
}

void ParseArena::free_all() {
  for (Large* l = large_; l;) {
    Large* next = l->next;
    std::free(l);
    l = next;
  }
  for (Chunk* c = chunks_; c;) {
    Chunk* next = c->next;
    std::free(c);
    c = next;
  }
  large_ = nullptr;
  chunks_ = nullptr;
  cursor_ = nullptr;
  left_ = 0;
  // These lists point into the chunks just freed, so a stale head would make allocate return dead
  // memory.
  for (Free*& f : free_) f = nullptr;
}

}  // namespace cv::html::detail
