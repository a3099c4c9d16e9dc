#pragma once
// The traffic ring: the last frames that went over the wire on every Modbus link, TCP and
// RTU, as they went: the bytes sent, the bytes received (good, damaged or late alike), and
// events that carried no bytes (a refused connect, a time-out, a line lost). Each frame gets
// a sequence number that never repeats within the process, so a reader can page through the
// ring with "give me what came after N" and learn how many frames it missed.
//
// Recording is called from the event loop (TCP and RTU) and may be read from elsewhere: one short
// lock around copying a frame into a slot. The memory is bounded (at most `capacity` frames, each
// at most MAX_FRAME_BYTES bytes with a link text of at most MAX_LINK_TEXT), but a frame takes
// only what it needs and slots are taken as frames come: an idle Korvane holds no ring of zeros.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::modbus {

enum class TrafficDirection { tx, rx, event };

// The unit of an event that belongs to no unit (a connect).
inline constexpr int NO_UNIT = -1;

std::string_view direction_text(TrafficDirection direction);

struct TrafficFrame {
    std::uint64_t seq = 0;
    std::chrono::system_clock::time_point time{};
    std::string link;  // "tcp 192.168.1.50:502", "rtu /dev/ttyUSB0"
    int unit = 0;
    TrafficDirection direction = TrafficDirection::event;
    std::vector<std::uint8_t> bytes;
    std::string note;  // empty for a plain frame; what was odd about it otherwise
};

// One page of the ring.
struct TrafficPage {
    std::uint64_t next = 0;     // the seq to ask after next time
    std::uint64_t dropped = 0;  // frames after the asked seq that the ring no longer holds
    std::vector<TrafficFrame> frames;
};

class TrafficLog {
public:
    static constexpr std::size_t DEFAULT_CAPACITY = 5000;
    // A whole TCP ADU is at most 260 bytes, an RTU frame 256, an ASCII frame 513; longer runs
    // (stale bytes emptied from a line) are cut there and marked.
    static constexpr std::size_t MAX_FRAME_BYTES = 513;
    static constexpr std::size_t MAX_LINK_TEXT = 160;
    static constexpr std::size_t MAX_NOTE_TEXT = 200;
    static constexpr std::string_view TRUNCATED = "truncated";

    explicit TrafficLog(std::size_t capacity = DEFAULT_CAPACITY);
    TrafficLog(const TrafficLog&) = delete;
    TrafficLog& operator=(const TrafficLog&) = delete;

    // Records one frame now. Bytes beyond MAX_FRAME_BYTES are left out and the note says
    // "truncated". Does nothing while recording is off.
    void record(std::string_view link, int unit, TrafficDirection direction, std::span<const std::uint8_t> bytes,
                std::string_view note = {});
    void event(std::string_view link, int unit, std::string_view note) {
        record(link, unit, TrafficDirection::event, {}, note);
    }

    // Up to `limit` frames with seq > after, oldest first.
    TrafficPage after(std::uint64_t after, std::size_t limit) const;

    // Empties the ring; seq numbers go on from where they were.
    void clear();

    // On by default; off only to measure what recording costs.
    void set_recording(bool on) { recording_.store(on, std::memory_order_relaxed); }
    bool recording() const { return recording_.load(std::memory_order_relaxed); }

    std::size_t capacity() const { return capacity_; }

private:
    // A frame as kept: its texts and bytes in one piece of exactly their size, so that a ring of
    // typical frames (a few dozen bytes) stays small; the piece is reused when the slot is.
    struct Slot {
        std::uint64_t seq = 0;
        std::chrono::system_clock::time_point time{};
        std::int32_t unit = 0;
        TrafficDirection direction = TrafficDirection::event;
        std::uint8_t link_size = 0;
        std::uint8_t note_size = 0;
        std::string data;  // link, then note, then the bytes

        std::string_view link() const { return std::string_view(data).substr(0, link_size); }
        std::string_view note() const { return std::string_view(data).substr(link_size, note_size); }
        std::string_view bytes() const { return std::string_view(data).substr(link_size + note_size); }
    };

    Slot& slot_of(std::uint64_t seq) { return slots_[(seq - 1) % capacity_]; }
    const Slot& slot_of(std::uint64_t seq) const { return slots_[(seq - 1) % capacity_]; }

    mutable std::mutex lock_;
    std::size_t capacity_;
    std::vector<Slot> slots_;      // grows to capacity_ with the first frames, then reused oldest first
    std::uint64_t last_seq_ = 0;   // the seq of the newest frame ever recorded
    std::uint64_t first_seq_ = 1;  // the oldest seq still held; last_seq_ + 1 when empty
    std::atomic<bool> recording_{true};
};

// "2026-12-15T08:00:00.123456Z"
std::string traffic_time_text(std::chrono::system_clock::time_point time);

}  // namespace korvane::modbus
