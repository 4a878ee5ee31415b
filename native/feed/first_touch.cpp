#include "first_touch.hpp"

#include <algorithm>
#include <cstring>

namespace feed {

namespace {
constexpr std::size_t bytes_per_thread = std::size_t(64) << 20;  // below this, one thread clears as fast
constexpr std::size_t max_threads = 8;
constexpr std::size_t part_bytes = std::size_t(8) << 20;         // four huge pages
}  // namespace

PagePlacer::PagePlacer(void* data, std::size_t bytes) : base_(static_cast<char*>(data)), bytes_(bytes) {
    const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::min({bytes / bytes_per_thread, hardware, max_threads});
    if (threads < 2) return;
    parts_ = (bytes + part_bytes - 1) / part_bytes;
    done_ = std::make_unique<std::atomic<bool>[]>(parts_);
    threads_.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { place(); });
}

PagePlacer::~PagePlacer() = default;  // the jthreads join

void PagePlacer::place() {
    for (std::size_t part = next_++; part < parts_; part = next_++) {
        const std::size_t first = part * part_bytes;
        std::memset(base_ + first, 0, std::min(part_bytes, bytes_ - first));
        done_[part].store(true, std::memory_order_release);
        done_[part].notify_all();
    }
}

void PagePlacer::wait_until(std::size_t bytes) const {
    if (parts_ == 0) return;
    const std::size_t parts = std::min(parts_, (std::min(bytes, bytes_) + part_bytes - 1) / part_bytes);
    for (std::size_t part = 0; part < parts; ++part) done_[part].wait(false, std::memory_order_acquire);
}

void PagePlacer::finish() { threads_.clear(); }

void touch_in_parallel(void* data, std::size_t bytes) { PagePlacer placer(data, bytes); }

}  // namespace feed
