#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace vorn::http {

// Allocates blocks of exactly the size of T. Bound to the handler of an
// operation that stays pending while a connection is idle, so that the
// operation does not keep a block from Asio's per-thread cache of freed
// blocks: that cache hands out the first block large enough (often a freed
// coroutine frame of about a kilobyte) for an operation of a hundred bytes,
// and an idle connection would hold it for as long as it stays open. Asio
// replaces std::allocator with that cache, so this is a type of its own.
//
// Each thread keeps a few freed blocks per type for the next operation of
// the same type, as such operations come and go once per request.
template <typename T>
struct ExactAllocator {
  using value_type = T;

  ExactAllocator() noexcept = default;
  // Implicit, as allocators are: Asio rebinds it to the types of its operations.
  template <typename U>
  ExactAllocator(const ExactAllocator<U>& /*other*/) noexcept {}

  T* allocate(std::size_t n) {
    auto& kept = Kept::blocks();
    if (n == 1 && !kept.empty()) {
      void* block = kept.back();
      kept.pop_back();
      return static_cast<T*>(block);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }

  void deallocate(T* p, std::size_t n) noexcept {
    auto& kept = Kept::blocks();
    if (n == 1 && kept.size() < keptBlocks) {
      kept.push_back(p);  // Never reallocates: the room is reserved up front.
      return;
    }
    ::operator delete(p);
  }

  template <typename U>
  bool operator==(const ExactAllocator<U>& /*other*/) const noexcept {
    return true;
  }

 private:
  static constexpr std::size_t keptBlocks = 16;

  // This thread's freed blocks of T's size, given back when the thread ends.
  struct Kept {
    std::vector<void*> list;
    Kept() { list.reserve(keptBlocks); }
    ~Kept() {
      for (void* block : list) ::operator delete(block);
    }
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;

    static std::vector<void*>& blocks() {
      thread_local Kept kept;
      return kept.list;
    }
  };
};

}  // namespace vorn::http
