// An allocator whose containers leave new elements of trivial types
// uninitialized.  A large table resized ahead of being filled is then not
// written twice, and its pages are first touched (placed and zeroed by the
// kernel) on whichever threads fill them rather than on the caller's.
#pragma once

#include <memory>
#include <new>
#include <utility>

namespace frame {

template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

}  // namespace frame
