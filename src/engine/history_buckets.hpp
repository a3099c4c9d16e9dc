#pragma once
// A long range of samples folded into time buckets: per decoded row the first, smallest,
// largest and last value of each bucket, so that a spike shows however far the view is zoomed
// out (an average would hide it).

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/poll_types.hpp"
#include "engine/row_decoding.hpp"

namespace korvane::engine {

struct RowSpan {
    double first{}, min{}, max{}, last{};
};

struct Bucket {
    std::int64_t from_us{};  // the bucket covers [from_us, to_us)
    std::int64_t to_us{};
    std::uint64_t samples{};
    std::uint64_t failures{};
    std::vector<std::optional<RowSpan>> rows;  // none: no numeric value of that row fell in it
};

class Bucketer {
public:
    // `count` buckets of equal width over [from_us, to_us].
    Bucketer(std::vector<JobRow> rows, std::int64_t from_us, std::int64_t to_us, std::size_t count);

    void add(const PollSample& sample);  // samples in time order
    // The buckets that hold at least one sample, oldest first.
    std::vector<Bucket> take();

private:
    std::vector<JobRow> rows_;
    std::int64_t from_us_;
    std::int64_t width_;
    std::vector<Bucket> buckets_;
};

}  // namespace korvane::engine
