#include "returns.hpp"

#include <cmath>

namespace analysis {

Matrix compound_blocks(const StridedTable& daily, std::size_t interval) {
    std::size_t blocks = daily.rows / interval;
    Matrix out;
    out.resize(blocks, daily.cols, nan);
    for (std::size_t c = 0; c < daily.cols; ++c) {
        double growth = 1.0, previous_end = 1.0;
        for (std::size_t r = 0; r < blocks * interval; ++r) {
            double change = daily.at(r, c);
            growth *= std::isnan(change) ? 1.0 : change + 1.0;
            if ((r + 1) % interval) continue;
            std::size_t block = r / interval;
            // The first block has no predecessor: its growth since the start.
            out.at(block, c) = block == 0 ? growth - 1.0 : growth / previous_end - 1.0;
            previous_end = growth;
        }
    }
    return out;
}

}  // namespace analysis
