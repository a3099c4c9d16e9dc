/*
 * Reads stored samples back in pages, and holds the byte form of a sample's values for both
 * writing and reading. A page is fetched by key, not by offset: the caller passes the time and seq
 * of the last sample it got, so rows deleted between calls shift nothing. The bits flag stored
 * with each row chooses how its bytes are decoded.
 */
#include "engine/history_reader.hpp"

#include "engine/history_time.hpp"
#include "engine/sqlite_db.hpp"

namespace korvane::engine {

// Bits take one byte each; registers take two, high byte first, so 0x1234 is stored as 12 34 on
// any machine.
std::vector<std::uint8_t> sample_blob(const PollSample& sample) {
    std::vector<std::uint8_t> blob;
    if (!sample.bits.empty()) {
        blob.reserve(sample.bits.size());
        for (bool b : sample.bits) blob.push_back(b ? 1 : 0);
        return blob;
    }
    blob.reserve(sample.registers.size() * 2);
    for (auto r : sample.registers) {
        blob.push_back(static_cast<std::uint8_t>(r >> 8));
        blob.push_back(static_cast<std::uint8_t>(r & 0xFF));
    }
    return blob;
}

void fill_from_blob(PollSample& sample, bool bits, const std::vector<std::uint8_t>& blob) {
    if (bits) {
        sample.bits.assign(blob.begin(), blob.end());
        return;
    }
    // An odd last byte is dropped by the division.
    sample.registers.resize(blob.size() / 2);
    for (std::size_t i = 0; i < sample.registers.size(); ++i)
        sample.registers[i] = static_cast<std::uint16_t>((blob[2 * i] << 8) | blob[2 * i + 1]);
}

std::int64_t HistoryReader::count(PollId poll, std::int64_t from_us, std::int64_t to_us) {
    SqliteStatement s(db_.handle(), "SELECT count(*) FROM samples WHERE poll = ?1 AND time_us BETWEEN ?2 AND ?3");
    s.bind(1, poll).bind(2, from_us).bind(3, to_us);
    return s.step() ? s.integer(0) : 0;
}

std::vector<PollSample> HistoryReader::page(PollId poll, std::int64_t from_us, std::int64_t to_us,
                                            std::optional<SampleKey> after, std::size_t limit) {
    // Times can repeat, so seq breaks the tie: after (100, 7) comes (100, 8), then (101, 0).
    SqliteStatement s(db_.handle(),
                      "SELECT seq, time_us, ok, bits, data, code, detail FROM samples "
                      "WHERE poll = ?1 AND time_us BETWEEN ?2 AND ?3 AND (time_us, seq) > (?4, ?5) "
                      "ORDER BY time_us, seq LIMIT ?6");
    s.bind(1, poll).bind(2, from_us).bind(3, to_us);
    // Without a key the start pair sorts below any row with a seq of 0 or more, so the first page
    // begins at from_us.
    s.bind(4, after ? after->time_us : INT64_MIN).bind(5, after ? static_cast<std::int64_t>(after->seq) : -1);
    s.bind(6, static_cast<std::int64_t>(limit));
    std::vector<PollSample> out;
    while (s.step()) {
        PollSample sample;
        sample.poll = poll;
        sample.seq = static_cast<std::uint64_t>(s.integer(0));
        sample.time = from_micros(s.integer(1));
        sample.record = true;
        sample.ok = s.integer(2) != 0;
        if (sample.ok) {
            fill_from_blob(sample, s.integer(3) != 0, s.blob(4));
        } else {
            sample.code = s.text(5);
            sample.detail = s.text(6);
        }
        out.push_back(std::move(sample));
    }
    return out;
}

}  // namespace korvane::engine
