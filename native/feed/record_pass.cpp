#include "record_pass.hpp"

#include <cstring>

namespace feed {

StockRecordPass::StockRecordPass(RecordLayout layout, const TradingRows& trading, std::span<const int64_t> date_keys,
                                 RawColumn volume, NativeRule volume_rule,
                                 std::array<BlockField, block_field_count> fields,
                                 std::span<const ExFactorRows> ex_rows, std::span<int32_t> dates)
    : layout_(layout),
      trading_(trading),
      date_keys_(date_keys),
      volume_(volume),
      volume_rule_(volume_rule),
      fields_(fields),
      ex_rows_(ex_rows),
      dates_(dates),
      row_(trading.sources.empty() ? 0 : trading.sources[0].start) {}

void StockRecordPass::fill(int64_t first, int64_t last, const std::array<const void*, block_field_count>& block) {
    const auto& sources = trading_.sources;
    const uint8_t* traded = trading_.traded.data();
    while (stock_ < sources.size()) {
        if (row_ >= sources[stock_].end) {
            if (++stock_ < sources.size()) row_ = sources[stock_].start;
            ex_next_ = 0;
            continue;
        }
        if (row_ >= last) break;
        if (traded[row_]) {
            char* record = layout_.records + k_ * layout_.record_size;
            const int32_t date = static_cast<int32_t>(date_keys_[size_t(row_)]);
            std::memcpy(record + layout_.date_offset, &date, sizeof date);
            dates_[size_t(k_)] = date;
            const double volume = volume_.integers
                                      ? converted_value(static_cast<const int64_t*>(volume_.data)[row_], volume_rule_)
                                      : converted_value(static_cast<const double*>(volume_.data)[row_], volume_rule_);
            std::memcpy(record + layout_.volume_offset, &volume, sizeof volume);
            const int64_t at = row_ - first;
            for (std::size_t j = 0; j < block_field_count; ++j) {
                const BlockField& f = fields_[j];
                const double value = f.integers ? converted_value(static_cast<const int64_t*>(block[j])[at], f.rule)
                                                : converted_value(static_cast<const double*>(block[j])[at], f.rule);
                if (f.price && !usable_price(value)) [[unlikely]] fault_.note(f.field, k_);
                std::memcpy(record + f.offset, &value, sizeof value);
            }
            // The factor of the last ex-factor row starting on or before the bar (the bars ascend); 1.0 before the first.
            const ExFactorRows& ex = ex_rows_[stock_];
            const double day = double(date);
            while (ex_next_ < ex.start_dates.size() && !(day < ex.start_dates[ex_next_])) ++ex_next_;
            const double factor = ex_next_ == 0 ? 1.0 : ex.factors[ex_next_ - 1];
            std::memcpy(record + layout_.ex_factor_offset, &factor, sizeof factor);
            ++k_;
        }
        ++row_;
    }
}

}  // namespace feed
