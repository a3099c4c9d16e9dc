// The traffic ring: paging by sequence number, what a reader missed, wrapping, clearing,
// the bounds of one frame, recording from several threads.

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modbus/traffic_log.hpp"

namespace korvane::modbus {
namespace {

// Exercises the log as a polling reader sees it: frames go in through record or event, and
// after(seq, limit) returns a page with the seq to continue from and the count of frames lost in
// between. Seqs start at 1 and go on rising through wrapping and clearing, which is what lets a
// reader keep its place. The two helpers reduce a page to its seqs and fill a log with one-byte
// frames.
std::vector<std::uint64_t> seqs(const TrafficPage& page) {
    std::vector<std::uint64_t> out;
    for (const auto& f : page.frames) out.push_back(f.seq);
    return out;
}

// The byte is the loop index, so in a fresh log the frame with seq s carries s - 1, wrapping at
// 256. That ties a frame's content to its seq in later checks.
void record_n(TrafficLog& log, int n) {
    for (int i = 0; i < n; ++i) {
        const std::uint8_t byte = static_cast<std::uint8_t>(i);
        log.record("tcp 127.0.0.1:502", 1, TrafficDirection::tx, std::span(&byte, 1));
    }
}

TEST(TrafficLog, PagesAfterASeqWithNextAndDropped) {
    TrafficLog log(4);
    record_n(log, 6);  // holds 3..6; 1 and 2 were overwritten
    struct Case {
        std::uint64_t after;
        std::size_t limit;
        std::vector<std::uint64_t> frames;
        std::uint64_t next;
        std::uint64_t dropped;
    };
    const std::vector<Case> cases{
        {0, 10, {3, 4, 5, 6}, 6, 2}, {1, 10, {3, 4, 5, 6}, 6, 1}, {2, 10, {3, 4, 5, 6}, 6, 0}, {0, 2, {3, 4}, 4, 2},
        {4, 1, {5}, 5, 0},           {6, 10, {}, 6, 0},           {1000, 10, {}, 6, 0},  // a seq this run never gave:
                                                                                         // start over at the present
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "after " << c.after << " limit " << c.limit);
        // dropped counts lost frames newer than the reader's seq: with 1 and 2 overwritten, a
        // reader at 0 missed two and a reader at 1 missed one. With a limit, next is the last seq
        // handed out, so the rest follows on the next call.
        const auto page = log.after(c.after, c.limit);
        EXPECT_EQ(seqs(page), c.frames);
        EXPECT_EQ(page.next, c.next);
        EXPECT_EQ(page.dropped, c.dropped);
    }
    // Each slot holds its own frame after wrapping.
    const auto page = log.after(2, 10);
    ASSERT_EQ(page.frames.size(), 4u);
    EXPECT_EQ(page.frames[0].bytes, std::vector<std::uint8_t>{2});
    EXPECT_EQ(page.frames[3].bytes, std::vector<std::uint8_t>{5});
}

TEST(TrafficLog, ClearEmptiesTheRingAndSeqGoesOn) {
    TrafficLog log(10);
    record_n(log, 3);
    log.clear();
    auto page = log.after(0, 10);
    EXPECT_TRUE(page.frames.empty());
    EXPECT_EQ(page.next, 3u);
    // Cleared frames count as missed for a reader that had not seen them, while a reader already
    // at 3 lost nothing.
    EXPECT_EQ(page.dropped, 3u);
    EXPECT_EQ(log.after(3, 10).dropped, 0u);

    record_n(log, 1);
    page = log.after(3, 10);
    EXPECT_EQ(seqs(page), std::vector<std::uint64_t>{4});
    EXPECT_EQ(page.next, 4u);
}

TEST(TrafficLog, KeepsEveryMemberAndBoundsLongFrames) {
    TrafficLog log(10);
    const std::vector<std::uint8_t> adu{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
    // The unit is kept as passed: 7 here, although the unit byte inside the frame is 1.
    log.record("tcp 192.168.1.50:502", 7, TrafficDirection::rx, adu, "late");
    log.event("rtu /dev/ttyUSB0", NO_UNIT, "line lost");
    const std::vector<std::uint8_t> stale(4096, 0xAA);
    log.record("rtu /dev/ttyUSB0", 1, TrafficDirection::rx, stale);
    log.record("rtu /dev/ttyUSB0", 1, TrafficDirection::rx, stale, "stale");
    // Overlong link and note texts are cut without a mark; "truncated" speaks of frame bytes only.
    log.record(std::string(500, 'h'), 1, TrafficDirection::tx, adu, std::string(500, 'n'));

    const auto page = log.after(0, 10);
    ASSERT_EQ(page.frames.size(), 5u);
    const auto& first = page.frames[0];
    EXPECT_EQ(first.link, "tcp 192.168.1.50:502");
    EXPECT_EQ(first.unit, 7);
    EXPECT_EQ(first.direction, TrafficDirection::rx);
    EXPECT_EQ(first.bytes, adu);
    EXPECT_EQ(first.note, "late");
    EXPECT_EQ(page.frames[1].direction, TrafficDirection::event);
    EXPECT_TRUE(page.frames[1].bytes.empty());
    EXPECT_EQ(page.frames[1].unit, NO_UNIT);
    EXPECT_EQ(page.frames[2].bytes.size(), TrafficLog::MAX_FRAME_BYTES);
    EXPECT_EQ(page.frames[2].note, "truncated");
    EXPECT_EQ(page.frames[3].note, "stale; truncated");
    EXPECT_EQ(page.frames[4].link.size(), TrafficLog::MAX_LINK_TEXT);
    EXPECT_EQ(page.frames[4].note.size(), TrafficLog::MAX_NOTE_TEXT);
}

// A cut inside a character would make every answer that carries the text invalid UTF-8.
TEST(TrafficLog, LongTextsAreCutBetweenCharacters) {
    const auto times = [](int n, const std::string& s) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    const std::string e = "\xC3\xA9";  // é
    TrafficLog log(10);
    // One byte over the bound is enough to bring in the truncation mark.
    const std::vector<std::uint8_t> long_frame(TrafficLog::MAX_FRAME_BYTES + 1, 0x01);
    const std::vector<std::uint8_t> adu{0x01, 0x03};
    log.record("tcp a" + times(100, e), 1, TrafficDirection::tx, adu, times(250, e));
    log.record("rtu x", 1, TrafficDirection::rx, long_frame, times(250, e));

    const auto page = log.after(0, 10);
    ASSERT_EQ(page.frames.size(), 2u);
    EXPECT_EQ(page.frames[0].link, "tcp a" + times(77, e));  // 159 bytes: the 160th would split an é
    EXPECT_EQ(page.frames[0].note, times(100, e));
    // 94 é take 188 bytes and the mark 11, 199 in all; a 95th would make 201 and pass the 200-byte
    // limit.
    EXPECT_EQ(page.frames[1].note, times(94, e) + "; truncated");  // the mark takes whole characters' room
}

TEST(TrafficLog, RecordsNothingWhileOff) {
    TrafficLog log(10);
    log.set_recording(false);
    record_n(log, 2);
    log.set_recording(true);
    record_n(log, 1);
    // Frames offered while recording is off use up no seq, so the first one kept is 1 and no
    // reader sees a gap.
    EXPECT_EQ(seqs(log.after(0, 10)), std::vector<std::uint64_t>{1});
}

TEST(TrafficLog, TimeIsUtcToTheMicrosecond) {
    using namespace std::chrono;
    const auto t = sys_days{year{2026} / 12 / 15} + hours(8) + microseconds(123456);
    EXPECT_EQ(traffic_time_text(t), "2026-12-15T08:00:00.123456Z");
    // The fraction is padded to six digits, so 7 microseconds read .000007.
    EXPECT_EQ(traffic_time_text(sys_days{year{2027} / 1 / 1} + microseconds(7)), "2027-01-01T00:00:00.000007Z");
}

TEST(TrafficLog, ThreadsRecordingAtOnceGetDistinctSeqs) {
    // Room for more than the 2000 frames recorded, so none is overwritten and each can be counted.
    TrafficLog log(5000);
    constexpr int per_thread = 1000;
    std::thread a([&] { record_n(log, per_thread); });
    std::thread b([&] { record_n(log, per_thread); });
    a.join();
    b.join();
    const auto page = log.after(0, 5000);
    ASSERT_EQ(page.frames.size(), 2u * per_thread);
    std::set<std::uint64_t> distinct;
    for (const auto& f : page.frames) {
        distinct.insert(f.seq);
        ASSERT_EQ(f.bytes.size(), 1u);
    }
    EXPECT_EQ(distinct.size(), 2u * per_thread);
    // 2000 distinct seqs with 2000 as the highest: numbering from 1, no seq was skipped or given
    // twice.
    EXPECT_EQ(*distinct.rbegin(), 2u * per_thread);
}

}  // namespace
}  // namespace korvane::modbus
