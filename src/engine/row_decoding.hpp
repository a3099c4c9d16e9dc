#pragma once
// A job's registers decoded into the values its rows show, exactly as the web client decodes
// them (frontend/src/lib/decode.ts): the same formats, byte orders, texts and factor rounding,
// so that the history and its CSV read like the table on screen.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/poll_types.hpp"

namespace korvane::engine {

inline constexpr std::int64_t MAX_ASCII_REGISTERS = 64;

struct DecodedValue {
    std::string text;           // as the table shows it
    std::optional<double> num;  // for trends and buckets; none for text and for NaN or infinities
};

// How many registers a value of this row's format spans.
std::size_t row_width(const RowFormat& row);

// One value from exactly row_width(row) registers in address order, factor and offset applied.
DecodedValue decode_value(std::span<const std::uint16_t> registers, const RowFormat& row);

// The shortest text of a number as JavaScript's String(number) writes it ("1e+21", "0.1").
std::string js_number_text(double value);

// One decoded row of a job's read: a value starting at `address` with its format.
struct JobRow {
    std::int64_t address{};
    RowFormat format{};
    std::size_t offset{};  // index of its first register (or bit) in a sample
};

// The rows a job's reads decode into, in address order, as the client's table shows them: each
// address takes its row's format (u16 when none), a value spanning several registers hides the
// rows it covers, and a value cut off by the end of the read is left out. Bit jobs: one row per bit.
std::vector<JobRow> job_rows(const PollInfo& info);

// The row's value in one sample; none when the sample lacks the registers (or bits) it needs.
std::optional<DecodedValue> row_value(const JobRow& row, const PollSample& sample);

}  // namespace korvane::engine
