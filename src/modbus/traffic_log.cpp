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

TrafficLog::TrafficLog(std::size_t capacity) : slots_(std::max<std::size_t>(capacity, 1)) {}

namespace {

// Copies as many whole characters of `text` as fit; returns the length kept.
template <std::size_t N>
std::uint8_t copy_text(std::array<char, N>& into, std::string_view text) {
    static_assert(N < 256);
    const auto kept = util::utf8_prefix(text, N);
    std::copy(kept.begin(), kept.end(), into.begin());
    return static_cast<std::uint8_t>(kept.size());
}

}  // namespace

void TrafficLog::record(std::string_view link, int unit, TrafficDirection direction,
                        std::span<const std::uint8_t> bytes, std::string_view note) {
    if (!recording()) return;
    const auto now = std::chrono::system_clock::now();
    const bool truncated = bytes.size() > MAX_FRAME_BYTES;
    if (truncated) bytes = bytes.first(MAX_FRAME_BYTES);

    std::lock_guard guard(lock_);
    const std::uint64_t seq = ++last_seq_;
    Slot& slot = slots_[seq % slots_.size()];
    slot.seq = seq;
    slot.time = now;
    slot.link_size = copy_text(slot.link, link);
    slot.unit = unit;
    slot.direction = direction;
    slot.size = static_cast<std::uint16_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), slot.bytes.begin());
    slot.note_size = copy_text(slot.note, note);
    if (truncated) {
        const std::string_view mark = slot.note_size == 0 ? TRUNCATED : std::string_view("; truncated");
        const std::size_t room = MAX_NOTE_TEXT - slot.note_size;
        const std::string_view kept(slot.note.data(), slot.note_size);
        const std::size_t at =
            mark.size() <= room ? slot.note_size : util::utf8_prefix(kept, MAX_NOTE_TEXT - mark.size()).size();
        std::copy(mark.begin(), mark.end(), slot.note.begin() + static_cast<std::ptrdiff_t>(at));
        slot.note_size = static_cast<std::uint8_t>(at + mark.size());
    }
    // The ring is full once a slot is reused: the oldest held frame moves up with it.
    if (last_seq_ - first_seq_ + 1 > slots_.size()) first_seq_ = last_seq_ - slots_.size() + 1;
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
        const Slot& slot = slots_[seq % slots_.size()];
        page.frames.push_back(
            TrafficFrame{slot.seq, slot.time, std::string(slot.link.data(), slot.link_size), slot.unit, slot.direction,
                         std::vector<std::uint8_t>(slot.bytes.begin(), slot.bytes.begin() + slot.size),
                         std::string(slot.note.data(), slot.note_size)});
    }
    page.next = to;
    return page;
}

void TrafficLog::clear() {
    std::lock_guard guard(lock_);
    first_seq_ = last_seq_ + 1;
}

}  // namespace korvane::modbus
