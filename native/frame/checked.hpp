// Size and offset arithmetic that cannot overflow.  Every native entry point
// that indexes memory with numbers it was given (byte offsets inside a
// record, row ranges, window lengths) checks them with these helpers: a sum
// such as `offset + size <= limit` wraps for an offset near 2**63 and lets
// the offset through.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace frame {

// a + b, or nothing when the sum leaves int64.
constexpr std::optional<int64_t> checked_add(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
    return sum;
}

// a * b, or nothing when the product leaves int64.
constexpr std::optional<int64_t> checked_mul(int64_t a, int64_t b) {
    int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
    return product;
}

// a + b, held at the int64 limits instead of wrapping.
constexpr int64_t saturating_add(int64_t a, int64_t b) {
    if (const auto sum = checked_add(a, b)) return *sum;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// True when `size` units starting at `offset` lie inside [0, limit): the
// comparison is made without forming offset + size.
constexpr bool fits_within(int64_t offset, int64_t size, int64_t limit) {
    return offset >= 0 && size >= 0 && size <= limit && offset <= limit - size;
}

}  // namespace frame
