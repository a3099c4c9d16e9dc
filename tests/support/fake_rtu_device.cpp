/*
 * Plays a Modbus slave on a serial line, RTU or ASCII, for tests. A thread reads bytes from the
 * opened terminal, cuts them into request frames, records those meant for its unit and hands each
 * to a reply function, whose result it writes back with the timing asked for. The reply function
 * works through the device side, which computes a normal answer from the registers, frames it or
 * spoils its check. Tests may swap the reply function and read the records while the thread runs,
 * so these and the registers share one mutex. The factories at the end build correct, late,
 * damaged and silent replies.
 */
#include "support/fake_rtu_device.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <span>
#include <stdexcept>

#include "modbus/framing/ascii.hpp"
#include "modbus/framing/rtu.hpp"

namespace korvane::test {

namespace {
// Addresses 0 to 9999 exist in each table. A read of 2 from 9999 ends at 10001, past the limit,
// and is refused with ILLEGAL_ADDRESS.
constexpr int MAPPED = 10000;
constexpr std::uint8_t ILLEGAL_FUNCTION = 1;
constexpr std::uint8_t ILLEGAL_ADDRESS = 2;
// Bytes of a request that stay incomplete this long are dropped: the master gave up on it.
constexpr auto STALE_REQUEST = std::chrono::milliseconds(100);

// High byte first. A field the request is too short to hold reads as 0, so callers may fetch
// fields before they check the length.
std::uint16_t word(std::span<const std::uint8_t> pdu, std::size_t at) {
    return pdu.size() >= at + 2 ? static_cast<std::uint16_t>(pdu[at] << 8 | pdu[at + 1]) : 0;
}
}  // namespace

// Owned jointly by the FakeRtuDevice and its thread. The device name, unit, framing and fd are set
// before the thread starts and are read without the lock; the reply function, generation,
// requests, counter and registers need it once the thread runs.
struct FakeRtuDevice::State final : RtuDeviceSide {
    std::string device;
    int device_unit = 1;
    Framing framing = Framing::rtu;
    int fd = -1;
    std::atomic<bool> stop{false};
    // Not recursive: `answer` and `replaced_since` take it themselves, so neither may be called
    // while it is held.
    mutable std::mutex lock;
    RtuReplyFunction reply;
    int generation = 0;  // counts set_reply calls: a reply `until_replaced` stops when it moves
    std::vector<DeviceRequest> requests;
    std::size_t replies_sent = 0;
    // Parentheses give MAPPED zeroed registers; braces would give a single register holding 10000.
    std::vector<std::uint16_t> holding = std::vector<std::uint16_t>(MAPPED);

    ~State() {
        if (fd >= 0) ::close(fd);
    }

    int unit() const override { return device_unit; }

    // The unit is a parameter so that a reply can carry another address than the device's own and
    // still have a correct check.
    Bytes frame(int from, const Bytes& pdu) const override {
        return framing == Framing::rtu ? framing::rtu::frame(from, pdu) : framing::ascii::frame(from, pdu);
    }

    // Length and content stay as they were, so the check alone is wrong. A frame under 3 bytes
    // comes back unchanged, which keeps the indexes from wrapping below zero.
    Bytes spoil_check(Bytes frame) const override {
        if (frame.size() < 3) return frame;
        if (framing == Framing::rtu) {
            frame[frame.size() - 2] ^= 0xFF;
            frame[frame.size() - 1] ^= 0xFF;
        } else {
            auto& low = frame[frame.size() - 3];  // the LRC's low digit
            low = low == '0' ? '1' : '0';
        }
        return frame;
    }

    // Carries the request out as well as building the reply pdu: a write changes `holding` even if
    // the caller then damages, delays or discards the reply.
    Bytes answer(const DeviceRequest& request) override {
        const std::span<const std::uint8_t> q = request.pdu;
        if (q.empty()) return {};
        const std::uint8_t function = q[0];
        const int address = word(q, 1);
        const int second = word(q, 3);
        // An exception reply is the function code with its top bit set, then the code: function 3
        // refused for its address gives 83 02 in hex.
        const auto exception = [&](std::uint8_t code) {
            return std::vector<std::uint8_t>{static_cast<std::uint8_t>(function | 0x80), code};
        };
        std::vector<std::uint8_t> pdu{function};
        // Held to the end of the request, so a test reading a register waits until a write of
        // several registers is complete.
        std::lock_guard guard(lock);
        switch (function) {
        case 1:
        case 2:
        case 3:
        case 4: {
            const bool registers = function >= 3;
            // Both limits come to 250 data bytes, which fits the one-byte count. A request without
            // a count reads as 0 and is refused here too.
            if (second < 1 || second > (registers ? 125 : 2000)) return exception(3);
            if (address + second > MAPPED) return exception(ILLEGAL_ADDRESS);
            if (registers) {
                pdu.push_back(static_cast<std::uint8_t>(second * 2));
                for (int i = 0; i < second; ++i) {
                    // Function 3 reads the registers that writes change; function 4 takes computed
                    // values that no write touches.
                    const std::uint16_t v =
                        function == 3 ? holding[static_cast<std::size_t>(address + i)] : input_value(address + i);
                    pdu.push_back(static_cast<std::uint8_t>(v >> 8));
                    pdu.push_back(static_cast<std::uint8_t>(v & 0xFF));
                }
            } else {
                // Rounded up to whole bytes: 10 bits need 2.
                const int bytes = (second + 7) / 8;
                pdu.push_back(static_cast<std::uint8_t>(bytes));
                pdu.resize(pdu.size() + static_cast<std::size_t>(bytes), 0);
                // Lowest bit first, after the function code and byte count: bit 9 of the reply
                // goes to pdu[3], mask 0x02.
                for (int i = 0; i < second; ++i)
                    if (function == 1 ? coil_value(address + i) : discrete_value(address + i))
                        pdu[2 + static_cast<std::size_t>(i / 8)] |= static_cast<std::uint8_t>(1 << (i % 8));
            }
            return pdu;
        }
        case 5:
        case 6:
            if (address >= MAPPED) return exception(ILLEGAL_ADDRESS);
            // Only a register write is stored. A coil write is echoed, and later reads still
            // return coil_value.
            if (function == 6) holding[static_cast<std::size_t>(address)] = static_cast<std::uint16_t>(second);
            pdu.insert(pdu.end(), q.begin() + 1, q.begin() + 5);
            return pdu;
        case 15:
        case 16:
            if (address + second > MAPPED) return exception(ILLEGAL_ADDRESS);
            // The values start at offset 6, behind function, address, count and byte count. The
            // size test ends the loop at the last whole register the request holds.
            if (function == 16)
                for (int i = 0; i < second && q.size() >= 6 + 2 * static_cast<std::size_t>(i) + 2; ++i)
                    holding[static_cast<std::size_t>(address + i)] = word(q, 6 + 2 * static_cast<std::size_t>(i));
            pdu.insert(pdu.end(), q.begin() + 1, q.begin() + 5);
            return pdu;
        case 17: {  // report server id: id byte, run indicator on, then the additional data
            const std::string data = "LMB-fake";
            // Counts the unit byte, the run indicator and the text: 2 + 8 = 10.
            pdu.push_back(static_cast<std::uint8_t>(2 + data.size()));
            pdu.push_back(static_cast<std::uint8_t>(device_unit));
            pdu.push_back(0xFF);
            pdu.insert(pdu.end(), data.begin(), data.end());
            return pdu;
        }
        case 22: {  // mask write: (current AND and_mask) OR (or_mask AND NOT and_mask)
            if (q.size() != 7) return exception(3);
            if (address >= MAPPED) return exception(ILLEGAL_ADDRESS);
            const std::uint16_t and_mask = word(q, 3), or_mask = word(q, 5);
            auto& reg = holding[static_cast<std::size_t>(address)];
            // For example, a register of 0x1234 with and_mask 0xFF00 and or_mask 0x0056 becomes
            // 0x1200 | 0x0056 = 0x1256.
            reg = static_cast<std::uint16_t>((reg & and_mask) | (or_mask & ~and_mask));
            pdu.insert(pdu.end(), q.begin() + 1, q.end());
            return pdu;
        }
        case 23: {  // read/write multiple: the write first, then the read
            if (q.size() < 10) return exception(3);
            const int read_count = second;
            const int write_address = word(q, 5);
            const int write_count = word(q, 7);
            // Ten bytes come before the values: function, four words and the byte count. Writing 2
            // registers therefore takes exactly 14 bytes.
            if (q.size() != 10 + 2 * static_cast<std::size_t>(write_count)) return exception(3);
            // Both ranges are checked before the first register is written, so a refused request
            // changes nothing.
            if (address + read_count > MAPPED || write_address + write_count > MAPPED)
                return exception(ILLEGAL_ADDRESS);
            // Where the ranges overlap, the read below returns the values just written.
            for (int i = 0; i < write_count; ++i)
                holding[static_cast<std::size_t>(write_address + i)] = word(q, 10 + 2 * static_cast<std::size_t>(i));
            pdu.push_back(static_cast<std::uint8_t>(read_count * 2));
            for (int i = 0; i < read_count; ++i) {
                const std::uint16_t v = holding[static_cast<std::size_t>(address + i)];
                pdu.push_back(static_cast<std::uint8_t>(v >> 8));
                pdu.push_back(static_cast<std::uint8_t>(v & 0xFF));
            }
            return pdu;
        }
        default: return exception(ILLEGAL_FUNCTION);
        }
    }

    bool replaced_since(int seen) const {
        std::lock_guard guard(lock);
        return generation != seen;
    }

    // Sleeps `span`, waking early when the device is being stopped or, when `watch`, its reply
    // function replaced since generation `seen`; false when woken early.
    bool pause(std::chrono::microseconds span, bool watch = false, int seen = 0) const {
        // Sleeps in steps of at most 5 ms so that a stop or replacement is noticed soon. The
        // length is a minimum: 12 ms takes three steps, about 15 ms.
        const auto until = std::chrono::steady_clock::now() + span;
        const auto woken = [&] { return stop || (watch && replaced_since(seen)); };
        while (std::chrono::steady_clock::now() < until) {
            if (woken()) return false;
            std::this_thread::sleep_for(std::min<std::chrono::microseconds>(span, std::chrono::milliseconds(5)));
        }
        // Catches a stop or replacement that came during the last step.
        return !woken();
    }

    // The `!` uses the result, because g++ can warn about an ignored write even under a plain cast
    // to void.
    void put(const Bytes& bytes) const { (void)!::write(fd, bytes.data(), bytes.size()); }

    // Puts the reply on the line as it asks; false when it did not go out whole.
    bool send(const RtuReply& r, int seen) const {
        if (r.delay.count() > 0 && !pause(r.delay, r.until_replaced, seen)) return false;
        // An empty reply means silence and does not count as sent.
        if (stop || r.bytes.empty()) return false;
        if (r.pace.count() == 0) {
            put(r.bytes);
            return true;
        }
        // The pause falls between bytes, not before the first: 8 bytes at 10 ms take at least 70
        // ms. A replacement part way leaves an unfinished frame on the line.
        for (std::size_t i = 0; i < r.bytes.size(); ++i) {
            if (i > 0 && !pause(r.pace, r.until_replaced, seen)) return false;
            put({r.bytes[i]});
        }
        return true;
    }

    void serve_request(std::uint8_t to, Bytes pdu) {
        RtuReplyFunction how;
        DeviceRequest request;
        int seen = 0;
        {
            // The reply function and its generation are taken under one lock, so `seen` belongs to
            // the function about to run and a later set_reply is noticed.
            std::lock_guard guard(lock);
            request = DeviceRequest{static_cast<int>(requests.size()), 0, to, std::move(pdu)};
            requests.push_back(request);
            how = reply;
            seen = generation;
        }
        // Called without the lock, since it usually calls `answer`, which takes it; holding it
        // here would deadlock. No function set means silence.
        const RtuReply r = how ? how(request, *this) : RtuReply{};
        // Counted after the write, so a test that waited for the count knows the reply has been
        // handed to the line.
        if (send(r, seen)) {
            std::lock_guard guard(lock);
            ++replies_sent;
        }
        // These bytes go out even when the reply itself was empty or cut off; only stopping the
        // device cancels them.
        if (r.later.empty()) return;
        // A write of its own after the reply: it reaches the near end after the reply frame,
        // where only emptying the line before the next request keeps it from being read as
        // that request's answer.
        if (pause(r.later_after)) put(r.later);
    }

    // `silent`: the line has been quiet since the last byte, which ends a request whose length its
    // function code does not tell (a user function code).
    framing::Decoded decode(std::span<const std::uint8_t> pending, bool silent) const {
        // ASCII needs no word about silence, as its frames carry their own end mark.
        return framing == Framing::rtu ? framing::rtu::decode(pending, framing::Side::request, silent)
                                       : framing::ascii::decode(pending);
    }

    void serve() {
        std::vector<std::uint8_t> pending;
        auto last_byte = std::chrono::steady_clock::now();
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            // The 20 ms limit does two jobs: it bounds how long a stop goes unnoticed, and running
            // out is what marks the line as silent.
            const int ready = ::poll(&p, 1, 20);
            if (ready > 0 && !(p.revents & POLLIN)) {
                // With the other end closed, poll returns at once every time; the sleep keeps the
                // loop from spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the near end is gone
                continue;
            }
            if (ready > 0) {
                std::uint8_t chunk[512];
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n > 0) {
                    pending.insert(pending.end(), chunk, chunk + n);
                    last_byte = std::chrono::steady_clock::now();
                }
            }
            const bool silent = ready == 0;
            // One read may bring several requests or part of one: whole frames are served in order
            // and a partial one stays for the next read.
            while (!pending.empty() && !stop) {
                const framing::Decoded d = decode(pending, silent);
                if (d.verdict == framing::Verdict::need_more) break;
                // A frame of size 0 would remove nothing from `pending` and loop forever.
                if (d.verdict != framing::Verdict::frame || d.size == 0) {
                    pending.clear();  // out of step: start again with the next request
                    break;
                }
                Bytes query = d.frame.pdu;
                const int to = d.frame.unit;
                pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(d.size));
                // Requests for other units, broadcasts to unit 0 among them unless that is the
                // device's own, are dropped unrecorded. Nothing is read while a request is served,
                // so bytes arriving during a slow reply wait in the terminal's buffer.
                if (to == device_unit && !query.empty()) serve_request(static_cast<std::uint8_t>(to), std::move(query));
            }
            // an ASCII frame that never ends: drop it once the line has long been quiet
            if (silent && !pending.empty() && std::chrono::steady_clock::now() - last_byte > STALE_REQUEST)
                pending.clear();
        }
    }
};

FakeRtuDevice::FakeRtuDevice(std::string device, int unit, Framing framing, RtuReplyFunction reply)
    : state_(std::make_shared<State>()) {
    state_->device = std::move(device);
    state_->device_unit = unit;
    state_->framing = framing;
    state_->reply = std::move(reply);
    // O_NOCTTY keeps the terminal from becoming the test process's controlling one; O_NONBLOCK
    // leaves all waiting to poll, where a stop is noticed.
    state_->fd = ::open(state_->device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (state_->fd < 0)
        throw std::runtime_error("fake device cannot open its end: " + std::string(std::strerror(errno)));
    // Without raw mode the terminal layer could echo bytes, translate line ends or hold input
    // until a line is complete, which would corrupt binary frames.
    termios tio{};
    if (::tcgetattr(state_->fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(state_->fd, TCSANOW, &tio);
    }
    for (int a = 0; a < MAPPED; ++a) state_->holding[static_cast<std::size_t>(a)] = holding_value(a);
    // Started last, once all it reads without the lock is in place. A failed open throws before
    // this, leaving no thread to join.
    thread_ = std::thread([state = state_] { state->serve(); });
}

FakeRtuDevice::~FakeRtuDevice() {
    // The flag comes first, or the join would wait forever. The descriptor is closed with the
    // State, after the thread has ended.
    state_->stop = true;
    if (thread_.joinable()) thread_.join();
}

// Takes effect from the next request. A reply under way is cut short only if it asked for
// `until_replaced`; others finish as they began.
void FakeRtuDevice::set_reply(RtuReplyFunction reply) {
    std::lock_guard guard(state_->lock);
    state_->reply = std::move(reply);
    ++state_->generation;
}

std::size_t FakeRtuDevice::replies_sent() const {
    std::lock_guard guard(state_->lock);
    return state_->replies_sent;
}

// `count` is the total since the device was created, not since this call.
bool FakeRtuDevice::wait_for_replies(std::size_t count, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (replies_sent() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Returns a copy, so the caller can walk it while the thread goes on recording.
std::vector<DeviceRequest> FakeRtuDevice::requests() const {
    std::lock_guard guard(state_->lock);
    return state_->requests;
}

// Matches any request recorded so far, whatever its function and even from before the call. A pdu
// too short for an address counts as address 0.
bool FakeRtuDevice::wait_for_request(int address, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& r : requests())
            if (r.first() == address) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::uint16_t FakeRtuDevice::holding(int address) const {
    std::lock_guard guard(state_->lock);
    // `at` throws for an address outside 0 to 9999; a negative one turns into a huge index and
    // throws as well.
    return state_->holding.at(static_cast<std::size_t>(address));
}

namespace rtu_replies {

RtuReplyFunction answer_values() {
    return [](const DeviceRequest& r, RtuDeviceSide& d) { return RtuReply{d.frame(d.unit(), d.answer(r))}; };
}

RtuReplyFunction silent() {
    return [](const DeviceRequest&, RtuDeviceSide&) { return RtuReply{}; };
}

// Does not call `answer`, so a refused write leaves the registers as they were.
RtuReplyFunction exception_reply(int code) {
    return [code](const DeviceRequest& r, RtuDeviceSide& d) {
        const Bytes pdu{static_cast<std::uint8_t>(r.function() | 0x80), static_cast<std::uint8_t>(code)};
        return RtuReply{d.frame(d.unit(), pdu)};
    };
}

// The request is still carried out; only the check of its reply is wrong.
RtuReplyFunction bad_check() {
    return [](const DeviceRequest& r, RtuDeviceSide& d) {
        return RtuReply{d.spoil_check(d.frame(d.unit(), d.answer(r)))};
    };
}

RtuReplyFunction other_unit() {
    return [](const DeviceRequest& r, RtuDeviceSide& d) { return RtuReply{d.frame(d.unit() + 1, d.answer(r))}; };
}

RtuReplyFunction wrong_echo() {
    return [](const DeviceRequest& r, RtuDeviceSide& d) {
        Bytes pdu = d.answer(r);
        // Byte 2 is the low half of the echoed address: a write to 3 is echoed as 4, and 0xFF
        // wraps to 0. Exception replies have two bytes and pass unchanged, as do other functions.
        if ((r.function() == 5 || r.function() == 6) && pdu.size() >= 3)
            pdu[2] = static_cast<std::uint8_t>(pdu[2] + 1);  // the register after
        return RtuReply{d.frame(d.unit(), pdu)};
    };
}

// Here `pace` is the gap between the two copies, not between bytes.
RtuReplyFunction double_reply(std::chrono::milliseconds pace) {
    return [pace](const DeviceRequest& r, RtuDeviceSide& d) {
        const Bytes bytes = d.frame(d.unit(), d.answer(r));
        return RtuReply{.bytes = bytes, .later = bytes, .later_after = pace};
    };
}

RtuReplyFunction trailing_bytes(std::chrono::milliseconds pace) {
    return [pace](const DeviceRequest& r, RtuDeviceSide& d) {
        return RtuReply{.bytes = d.frame(d.unit(), d.answer(r)), .later = {0x00, 0xFF, 0x55}, .later_after = pace};
    };
}

// Ends early once set_reply is called, so a test need not sit out the whole slow reply.
RtuReplyFunction trickle(std::chrono::milliseconds pace) {
    return [pace](const DeviceRequest& r, RtuDeviceSide& d) {
        return RtuReply{.bytes = d.frame(d.unit(), d.answer(r)), .pace = pace, .until_replaced = true};
    };
}

RtuReplyFunction endless_device_id(std::chrono::milliseconds pace) {
    return [pace](const DeviceRequest& r, RtuDeviceSide& d) {
        const Bytes& q = r.pdu;
        if (q.size() != 4 || q[0] != 0x2B || q[1] != 0x0E) return RtuReply{};
        const std::uint8_t object = q[3];
        // Each page holds one object of one byte, says more follow and names the next: asked for
        // 0, it points to 1. After 255 the number wraps to 0, so a reader that trusts the pages
        // never finishes. Requests of another shape get silence.
        const Bytes page{0x2B, 0x0E, q[2], 0x01, 0xFF, static_cast<std::uint8_t>(object + 1), 0x01, object, 0x01, 'x'};
        return RtuReply{.bytes = d.frame(d.unit(), page), .delay = pace, .until_replaced = true};
    };
}

// `otherwise` must be set: it is called unchecked for every other function code. `data` follows
// the function code as it is, so 2 bytes make a pdu of 3.
RtuReplyFunction user_function(int function, Bytes data, RtuReplyFunction otherwise) {
    return
        [function, data = std::move(data), otherwise = std::move(otherwise)](const DeviceRequest& r, RtuDeviceSide& d) {
            if (r.function() != function) return otherwise(r, d);
            Bytes pdu(1 + data.size());  // sized, then copied: g++ 12 misreads an insert here
            pdu[0] = static_cast<std::uint8_t>(function);
            std::copy(data.begin(), data.end(), pdu.begin() + 1);
            return RtuReply{d.frame(d.unit(), pdu)};
        };
}

RtuReplyFunction delayed(std::chrono::microseconds delay, RtuReplyFunction reply) {
    return [delay, reply = std::move(reply)](const DeviceRequest& r, RtuDeviceSide& d) {
        RtuReply out = reply(r, d);
        // Added to the delay the inner reply already has: 10 ms around one of 5 ms waits 15 ms.
        // The request is carried out before the wait, so a write shows in the registers before its
        // reply leaves.
        out.delay += delay;
        return out;
    };
}

}  // namespace rtu_replies

}  // namespace korvane::test
