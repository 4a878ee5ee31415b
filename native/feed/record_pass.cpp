/*
 * Copies the traded rows of consecutive source blocks into fixed-size records, one run of records
 * per stock. For each block, fill first calls split, which walks the rows serially, checks dates
 * and volumes, and gives every traded row its record number and ex-factor. It then runs write on
 * several threads, which convert and store the values by those numbers. The position in the walk
 * is kept between calls, so blocks must come in ascending row order. A broken date or volume rule
 * stops the walk for good, while a bad price is only noted.
 */
#include "record_pass.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace feed {

namespace {
constexpr int64_t rows_per_thread = 1 << 14;  // below this, one thread writes a part as fast
}

// Entry i of ex_rows belongs to entry i of sources, as both are indexed by the current stock.
StockRecordPass::StockRecordPass(RecordLayout layout, int64_t capacity, std::span<const RowRange> sources,
                                 bool integer_volume, NativeRule volume_rule,
                                 std::array<BlockField, block_field_count> fields,
                                 std::span<const ExFactorRows> ex_rows, std::span<int32_t> dates, unsigned threads)
    : layout_(layout),
      capacity_(capacity),
      integer_volume_(integer_volume),
      volume_rule_(volume_rule),
      fields_(fields),
      ex_rows_(ex_rows),
      dates_(dates),
      threads_(std::max(1u, threads)) {
    rows_.sources.assign(sources.begin(), sources.end());
    rows_.kept.reserve(sources.size());
    rows_.suspended.resize(sources.size());
}

// Serial because the record number, the previous date and the ex-factor position all depend on the
// rows before. Rows left at -1 in kept_ get no record: they are suspended, outside every range, or
// not reached because of a fault.
void StockRecordPass::split(const Block& block) {
    const auto& sources = rows_.sources;
    int64_t& k = rows_.count;
    kept_.assign(size_t(block.last - block.first), -1);
    factors_.resize(kept_.size());
    while (stock_ < sources.size() && !rows_.fault) {
        const RowRange r = sources[stock_];
        if (!open_) {
            open_ = true;
            row_ = r.start;
            ex_next_ = 0;
            rows_.kept.push_back({k, k});
        }
        // Also closes a stock with no rows, whose kept range then stays empty, so kept has one
        // entry per stock in source order.
        if (row_ >= r.end) {
            rows_.kept.back().end = k;
            ++stock_;
            open_ = false;
            continue;
        }
        // The stock goes on in a later block; open_ stays true, so the next call resumes at this
        // row.
        if (row_ >= block.last) break;
        const int64_t at = row_ - block.first;
        const int64_t date = block.dates[at];
        if (!plausible_date_key(date)) [[unlikely]] {
            rows_.fault = {RowRule::date_key, row_};
            faulty_integer_ = date;
            break;
        }
        // The first row of a stock is exempt, since previous_ still holds a date of the stock
        // before. A repeated date is a fault too.
        if (row_ > r.start && date <= previous_) [[unlikely]] {
            rows_.fault = {RowRule::date_order, row_};
            faulty_integer_ = date;
            break;
        }
        previous_ = date;
        const int64_t raw_integer = integer_volume_ ? static_cast<const int64_t*>(block.volume)[at] : 0;
        const double raw_float = integer_volume_ ? 0 : static_cast<const double*>(block.volume)[at];
        const bool usable = integer_volume_ ? usable_volume(raw_integer) : usable_volume(raw_float);
        const bool traded = integer_volume_ ? raw_integer != 0 : raw_float != 0;
        if (!usable) [[unlikely]] {
            rows_.fault = {RowRule::volume_sign, row_};
            faulty_integer_ = raw_integer;
            faulty_float_ = raw_float;
            break;
        }
        if (!traded) {
            // A row with zero volume leaves only its date here and uses up no record number, so
            // records stay contiguous.
            rows_.suspended[stock_].push_back(date);
            ++row_;
            continue;
        }
        if (k >= capacity_) [[unlikely]] std::abort();  // more bars than rows: a caller's error
        // The factor of the last ex-factor row starting on or before the bar (the bars ascend); 1.0 before the first.
        const ExFactorRows& ex = ex_rows_[stock_];
        const double day = double(static_cast<int32_t>(date));
        while (ex_next_ < ex.start_dates.size() && !(day < ex.start_dates[ex_next_])) ++ex_next_;
        // ex_next_ counts the start dates not after this bar. With starts 20200101 and 20210601, a
        // bar on 20210601 moves it to 2 and takes the second factor.
        factors_[size_t(at)] = ex_next_ == 0 ? 1.0 : ex.factors[ex_next_ - 1];
        kept_[size_t(at)] = k++;
        ++row_;
    }
}

// Runs on several threads at once without a lock: record numbers are unique, so the parts write to
// different records and dates, and the fault found is returned rather than stored in the object.
PriceFault StockRecordPass::write(const Block& block, int64_t begin, int64_t end) const {
    PriceFault fault;
    for (int64_t at = begin; at < end; ++at) {
        const int64_t k = kept_[size_t(at)];
        if (k < 0) continue;
        char* record = layout_.records + k * layout_.record_size;
        const int32_t bar_date = static_cast<int32_t>(block.dates[at]);
        // memcpy puts no alignment demand on the field offsets within a record.
        std::memcpy(record + layout_.date_offset, &bar_date, sizeof bar_date);
        dates_[size_t(k)] = bar_date;
        const double volume = integer_volume_
                                  ? converted_value(static_cast<const int64_t*>(block.volume)[at], volume_rule_)
                                  : converted_value(static_cast<const double*>(block.volume)[at], volume_rule_);
        std::memcpy(record + layout_.volume_offset, &volume, sizeof volume);
        for (std::size_t j = 0; j < block_field_count; ++j) {
            const BlockField& f = fields_[j];
            const double value = f.integers ? converted_value(static_cast<const int64_t*>(block.fields[j])[at], f.rule)
                                            : converted_value(static_cast<const double*>(block.fields[j])[at], f.rule);
            // The value is still stored and the loop goes on.
            if (f.price && !usable_price(value)) [[unlikely]] fault.note(f.field, k, block.first + at);
            std::memcpy(record + f.offset, &value, sizeof value);
        }
        std::memcpy(record + layout_.ex_factor_offset, &factors_[size_t(at)], sizeof(double));
    }
    return fault;
}

void StockRecordPass::fill(const Block& block) {
    split(block);
    const int64_t n = block.last - block.first;
    // 40000 rows give 40000 / 16384 = 2 parts, rows 0 to 19999 and 20000 to 39999, if threads_
    // allows it; under 32768 rows the calling thread does all the work.
    const int64_t parts = std::clamp<int64_t>(n / rows_per_thread, 1, threads_);
    std::vector<PriceFault> faults(static_cast<std::size_t>(parts));
    {
        // This inner scope joins the helpers at its end, so faults is complete before it is read
        // below.
        std::vector<std::jthread> helpers;
        auto part = [&](int64_t p) {
            faults[size_t(p)] = write(block, n * p / parts, n * (p + 1) / parts);
        };
        for (int64_t p = 1; p < parts; ++p) helpers.emplace_back(part, p);
        part(0);
    }
    // Each record lies in one part: the earliest over the parts is the earliest of the block.
    for (const PriceFault& f : faults)
        if (f) fault_.note(f.field, f.row, f.source_row);
}

}  // namespace feed
