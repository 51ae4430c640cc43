// Memory from std::malloc, for the texts and buffers the tool obtains.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

/// Memory from std::malloc, released with std::free: an allocation that
/// fails gives a null pointer, never an exception or an abort.
struct FreeMemory {
  void operator()(void* bytes) const { std::free(bytes); }
};
template <typename T>
using HeapBuffer = std::unique_ptr<T[], FreeMemory>;
template <typename T>
HeapBuffer<T> allocate(std::size_t count) {
  return HeapBuffer<T>(static_cast<T*>(std::malloc(count * sizeof(T))));
}

/// The first `length` bytes of `text` as a text of their own, or null with
/// errno ENOMEM.
HeapBuffer<char> copy_of_start(const char* text, std::size_t length);
