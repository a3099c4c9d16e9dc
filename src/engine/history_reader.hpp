#pragma once
// Read queries on the history database, for one job and a time range, in time order.

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/poll_types.hpp"

namespace korvane::engine {

class SqliteDb;

// Where a page of samples ended: the next page starts after it.
struct SampleKey {
    std::int64_t time_us{};
    std::uint64_t seq{};
};

class HistoryReader {
public:
    explicit HistoryReader(SqliteDb& db) : db_(db) {}

    // Samples of `poll` with from_us <= time <= to_us.
    std::int64_t count(PollId poll, std::int64_t from_us, std::int64_t to_us);
    // Up to `limit` of those samples after `after`, oldest first.
    std::vector<PollSample> page(PollId poll, std::int64_t from_us, std::int64_t to_us, std::optional<SampleKey> after,
                                 std::size_t limit);

private:
    SqliteDb& db_;
};

// A sample's registers or bits as stored, and back.
std::vector<std::uint8_t> sample_blob(const PollSample& sample);
void fill_from_blob(PollSample& sample, bool bits, const std::vector<std::uint8_t>& blob);

}  // namespace korvane::engine
