#pragma once

#include <array>
#include <cstddef>
#include <new>

namespace vorn::http {

// Buffers of the TLS stream's usual size, kept by each thread for its next
// use. A kept-alive connection takes a receive buffer and a send buffer for
// every request and gives both back once it has answered, so that an idle
// connection holds neither. glibc's malloc serves a block this large from its
// arena's bins, under the arena's lock, for a few hundred instructions each
// way: more than a small request's parsing. A few blocks per thread are
// kept; any more go back to malloc.
class SpareBuffers {
 public:
  static constexpr std::size_t size = std::size_t{32} * 1024;

  // A block of `size` bytes, left uninitialised; nullptr when memory ran out.
  static char* Take() noexcept {
    Kept& kept = local();
    if (kept.count > 0) return kept.blocks[--kept.count];
    return static_cast<char*>(::operator new(size, std::nothrow));
  }

  // A block of `bytes` bytes, left uninitialised, from the spares when it
  // is of their size; nullptr when memory ran out.
  static char* Allocate(std::size_t bytes) noexcept {
    if (bytes == size) return Take();
    return static_cast<char*>(::operator new(bytes, std::nothrow));
  }

  // Frees a block from Allocate of `bytes` bytes, or keeps it as a spare.
  static void Free(char* block, std::size_t bytes) noexcept {
    if (bytes == size) {
      Give(block);
    } else {
      ::operator delete(block);
    }
  }

  // Gives back a block from Take (nullptr is ignored).
  static void Give(char* block) noexcept {
    if (block == nullptr) return;
    Kept& kept = local();
    if (!kept.ended && kept.count < kept.blocks.size()) {
      kept.blocks[kept.count++] = block;
      return;
    }
    ::operator delete(block);
  }

 private:
  // This thread's blocks, freed when the thread ends. A block given back
  // after that (a connection destroyed by a thread's last destructors) is
  // freed at once.
  struct Kept {
    std::array<char*, 4> blocks{};
    std::size_t count = 0;
    bool ended = false;
    Kept() = default;
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    ~Kept() {
      for (std::size_t i = 0; i < count; ++i) ::operator delete(blocks[i]);
      count = 0;
      ended = true;
    }
  };
  static Kept& local() noexcept {
    thread_local Kept kept;
    return kept;
  }
};

// An allocator for a std::vector of bytes that takes its blocks from
// SpareBuffers::Allocate.
template <typename T>
struct SpareAllocator {
  static_assert(sizeof(T) == 1, "blocks are counted in bytes");
  using value_type = T;

  SpareAllocator() noexcept = default;
  // Implicit, as allocators are.
  template <typename U>
  SpareAllocator(const SpareAllocator<U>& /*other*/) noexcept {}

  T* allocate(std::size_t n) {
    char* block = SpareBuffers::Allocate(n);
    if (block == nullptr) throw std::bad_alloc();
    return reinterpret_cast<T*>(block);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    SpareBuffers::Free(reinterpret_cast<char*>(p), n);
  }

  // Bytes added by resize are left uninitialised: their writer fills them
  // at once, and zeroing them first would cost a pass over every byte.
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }

  template <typename U>
  bool operator==(const SpareAllocator<U>& /*other*/) const noexcept {
    return true;
  }
};

}  // namespace vorn::http
