/*
 * Turns samples into equal time slots laid out at construction, so the result is bounded by the
 * slot count however many samples come in. A sample finds its slot by dividing its offset from the
 * start by the slot width. Slots that got no sample are left out at the end.
 */
#include "engine/history_buckets.hpp"

#include <algorithm>

#include "engine/history_time.hpp"

namespace korvane::engine {

Bucketer::Bucketer(std::vector<JobRow> rows, std::int64_t from_us, std::int64_t to_us, std::size_t count)
    : rows_(std::move(rows)), from_us_(from_us) {
    count = std::max<std::size_t>(count, 1);
    const auto span = std::max<std::int64_t>(to_us - from_us + 1, 1);
    // Rounded up so that the last microsecond still has a bucket: 0 to 9 in 3 buckets is (10 + 2)
    // / 3 = 4 wide, where 3 would leave 9 outside.
    width_ = (span + static_cast<std::int64_t>(count) - 1) / static_cast<std::int64_t>(count);
    buckets_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        buckets_[i].from_us = from_us + static_cast<std::int64_t>(i) * width_;
        buckets_[i].to_us = buckets_[i].from_us + width_;
        buckets_[i].rows.resize(rows_.size());
    }
}

void Bucketer::add(const PollSample& sample) {
    const auto at = to_micros(sample.time) - from_us_;
    if (at < 0) return;
    const auto index = static_cast<std::size_t>(at / width_);
    if (index >= buckets_.size()) return;
    Bucket& bucket = buckets_[index];
    ++bucket.samples;
    if (!sample.ok) {
        ++bucket.failures;
        return;
    }
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        const auto value = row_value(rows_[r], sample);
        if (!value || !value->num) continue;
        const double v = *value->num;
        auto& span = bucket.rows[r];
        if (!span) {
            span = RowSpan{v, v, v, v};
        } else {
            span->min = std::min(span->min, v);
            span->max = std::max(span->max, v);
            span->last = v;
        }
    }
}

std::vector<Bucket> Bucketer::take() {
    std::vector<Bucket> out;
    for (auto& bucket : buckets_)
        if (bucket.samples) out.push_back(std::move(bucket));
    // With no buckets left, a later add() finds its index out of range and does nothing.
    buckets_.clear();
    return out;
}

}  // namespace korvane::engine
