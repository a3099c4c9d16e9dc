#include "modbus/traffic_log.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "util/utf8_text.hpp"

namespace korvane::modbus {

std::string_view direction_text(TrafficDirection direction) {
    switch (direction) {
    case TrafficDirection::tx: return "tx";
    case TrafficDirection::rx: return "rx";
    case TrafficDirection::event: return "event";
    }
    return "event";
}

std::string traffic_time_text(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto micros = floor<microseconds>(time);
    const auto whole = floor<seconds>(micros);
    const std::time_t t = system_clock::to_time_t(whole);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", fmt::gmtime(t), (micros - whole).count());
}

TrafficLog::TrafficLog(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
    // Address space only: pages are touched as slots are taken.
    slots_.reserve(capacity_);
}

namespace {

constexpr std::string_view TRUNCATED_AFTER_NOTE = "; truncated";

// The note as kept: whole characters within MAX_NOTE_TEXT, with the truncation mark when the
// bytes were cut (the mark wins over the note's last characters).
std::string_view kept_note(std::string_view note, bool truncated, std::string& scratch) {
    if (!truncated) return util::utf8_prefix(note, TrafficLog::MAX_NOTE_TEXT);
    if (note.empty()) return TrafficLog::TRUNCATED;
    const auto room = TrafficLog::MAX_NOTE_TEXT - TRUNCATED_AFTER_NOTE.size();
    scratch.assign(util::utf8_prefix(note, room));
    scratch += TRUNCATED_AFTER_NOTE;
    return scratch;
}

}  // namespace

void TrafficLog::record(std::string_view link, int unit, TrafficDirection direction,
                        std::span<const std::uint8_t> bytes, std::string_view note) {
    if (!recording()) return;
    const auto now = std::chrono::system_clock::now();
    const bool truncated = bytes.size() > MAX_FRAME_BYTES;
    if (truncated) bytes = bytes.first(MAX_FRAME_BYTES);
    link = util::utf8_prefix(link, MAX_LINK_TEXT);
    std::string scratch;
    note = kept_note(note, truncated, scratch);

    std::lock_guard guard(lock_);
    const std::uint64_t seq = ++last_seq_;
    // Until the ring is full each frame takes the next new slot, the one its seq maps to.
    if (slots_.size() < capacity_) slots_.emplace_back();
    Slot& slot = slot_of(seq);
    slot.seq = seq;
    slot.time = now;
    slot.unit = unit;
    slot.direction = direction;
    slot.link_size = static_cast<std::uint8_t>(link.size());
    slot.note_size = static_cast<std::uint8_t>(note.size());
    slot.data.assign(link);
    slot.data.append(note);
    slot.data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The ring is full once a slot is reused: the oldest held frame moves up with it.
    if (last_seq_ - first_seq_ + 1 > capacity_) first_seq_ = last_seq_ - capacity_ + 1;
}

TrafficPage TrafficLog::after(std::uint64_t after, std::size_t limit) const {
    TrafficPage page;
    std::lock_guard guard(lock_);
    // A seq from the future (another run of the process) starts the reader over at the present.
    if (after > last_seq_) {
        page.next = last_seq_;
        return page;
    }
    std::uint64_t from = after + 1;
    if (from < first_seq_) {
        page.dropped = first_seq_ - from;
        from = first_seq_;
    }
    const std::uint64_t to = std::min<std::uint64_t>(last_seq_, from + limit - 1);
    page.next = from - 1;
    if (limit == 0 || from > last_seq_) return page;
    page.frames.reserve(static_cast<std::size_t>(to - from + 1));
    for (std::uint64_t seq = from; seq <= to; ++seq) {
        const Slot& slot = slot_of(seq);
        const auto bytes = slot.bytes();
        page.frames.push_back(TrafficFrame{slot.seq, slot.time, std::string(slot.link()), slot.unit, slot.direction,
                                           std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                                           std::string(slot.note())});
    }
    page.next = to;
    return page;
}

void TrafficLog::clear() {
    std::lock_guard guard(lock_);
    first_seq_ = last_seq_ + 1;
}

}  // namespace korvane::modbus
