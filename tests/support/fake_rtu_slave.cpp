/*
 * Runs a Modbus device on its own thread at the far end of a terminal line, for tests to talk to.
 * The constructor opens the line, fills the registers and then starts `serve`, which gathers
 * bytes, cuts them into requests and passes those for its own unit to `serve_request`. That logs
 * the request, waits out the configured delay and picks a reply from special addresses or the
 * current behaviour, with `reply_pdu` supplying the served values and `encode` the framing. The
 * test thread and the device thread share one `State`, whose changing fields are guarded by a
 * mutex.
 */
#include "support/fake_rtu_slave.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "modbus/framing/ascii.hpp"
#include "modbus/framing/rtu.hpp"

namespace korvane::test {

namespace {
// Size of the address space: addresses 0 to 9999 exist, and a range may end exactly there. Reading
// 10 from 9990 is accepted, 11 from 9990 gets an illegal address exception.
constexpr int MAPPED = 10000;
constexpr std::uint8_t ILLEGAL_FUNCTION = 1;
constexpr std::uint8_t ILLEGAL_ADDRESS = 2;
// Bytes of a request that stay incomplete this long are dropped: the master gave up on it.
constexpr auto STALE_REQUEST = std::chrono::milliseconds(100);

// Reads a big-endian 16-bit value, or 0 when the PDU ends before both bytes, so a short request
// can be logged without reading past its end.
std::uint16_t word(std::span<const std::uint8_t> pdu, std::size_t at) {
    return pdu.size() >= at + 2 ? static_cast<std::uint16_t>(pdu[at] << 8 | pdu[at + 1]) : 0;
}
}  // namespace

// Held jointly by the device object and its thread. `device`, `unit`, `framing` and `fd` are set
// before the thread starts and stay fixed, so they are read without the lock; `stop` is atomic;
// the remaining fields need `lock`. The mutex is not recursive, so a method that takes it must not
// be called with it held.
struct FakeRtuSlave::State {
    std::string device;
    int unit = 1;
    Framing framing = Framing::rtu;
    int fd = -1;
    std::atomic<bool> stop{false};
    mutable std::mutex lock;
    std::vector<Request> requests;
    std::size_t replies_sent = 0;
    std::size_t extras_sent = 0;
    std::chrono::microseconds delay{0};
    Behaviour behaviour = Behaviour::normal;
    std::chrono::milliseconds pace{0};
    std::vector<std::uint16_t> holding = std::vector<std::uint16_t>(MAPPED);

    // Runs when the last owner lets go, which is after the thread has ended, so the descriptor is
    // not closed under a running `poll` or `read`.
    ~State() {
        if (fd >= 0) ::close(fd);
    }

    Behaviour current_behaviour() const {
        std::lock_guard guard(lock);
        return behaviour;
    }

    // Sleeps `span`, waking early when the device is being stopped.
    void pause(std::chrono::microseconds span) const {
        const auto until = std::chrono::steady_clock::now() + span;
        // Sleeps in steps of at most 5 ms, so a stop is noticed within about one step. The last
        // step is not shortened: 12 ms takes three steps, about 15 ms. A zero span returns at
        // once.
        while (!stop && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::min<std::chrono::microseconds>(span, std::chrono::milliseconds(5)));
    }

    // A frame of the device's framing, its check spoiled when asked.
    std::vector<std::uint8_t> encode(int from, std::span<const std::uint8_t> pdu, bool spoil_check) const {
        if (framing == Framing::rtu) {
            auto frame = framing::rtu::frame(from, pdu);
            if (spoil_check) {
                // The CRC is the last two bytes of an RTU frame. Inverting them guarantees a
                // mismatch while the unit, PDU and length stay right.
                frame[frame.size() - 2] ^= 0xFF;
                frame[frame.size() - 1] ^= 0xFF;
            }
            return frame;
        }
        auto frame = framing::ascii::frame(from, pdu);
        // The frame ends in two LRC digits, CR and LF, so the third character from the end is the
        // one to change. It is swapped for another valid hex digit, so the frame still parses and
        // just the check fails.
        if (spoil_check) frame[frame.size() - 3] = frame[frame.size() - 3] == '0' ? '1' : '0';  // the LRC's low digit
        return frame;
    }

    // The reply PDU to `q` (a request PDU) with the served values; an exception for a
    // function the device lacks or registers it does not have.
    std::vector<std::uint8_t> reply_pdu(std::span<const std::uint8_t> q) {
        // The request must not be empty; `serve` drops empty ones before they get here.
        const std::uint8_t function = q[0];
        const int address = word(q, 1);
        const int second = word(q, 3);
        // An exception reply is the function code with its top bit set, then the code: function 3
        // with code 2 gives 83 02.
        const auto exception = [&](std::uint8_t code) {
            return std::vector<std::uint8_t>{static_cast<std::uint8_t>(function | 0x80), code};
        };
        std::vector<std::uint8_t> pdu{function};
        // Held until the reply is built, so a test reading `holding` sees a write request either
        // not begun or complete. Callers must not hold the lock themselves.
        std::lock_guard guard(lock);
        switch (function) {
        case 1:
        case 2:
        case 3:
        case 4: {
            const bool registers = function >= 3;
            // Both limits come to 250 data bytes (125 * 2 and 2000 / 8), which fits the one-byte
            // count that precedes the data.
            if (second < 1 || second > (registers ? 125 : 2000)) return exception(3);
            if (address + second > MAPPED) return exception(ILLEGAL_ADDRESS);
            if (registers) {
                pdu.push_back(static_cast<std::uint8_t>(second * 2));
                for (int i = 0; i < second; ++i) {
                    const std::uint16_t v =
                        function == 3 ? holding[static_cast<std::size_t>(address + i)] : input_value(address + i);
                    pdu.push_back(static_cast<std::uint8_t>(v >> 8));
                    pdu.push_back(static_cast<std::uint8_t>(v & 0xFF));
                }
            } else {
                // Rounds up to whole bytes: 10 coils take (10 + 7) / 8 = 2 bytes, and the unused
                // high bits of the last one stay 0.
                const int bytes = (second + 7) / 8;
                pdu.push_back(static_cast<std::uint8_t>(bytes));
                pdu.resize(pdu.size() + static_cast<std::size_t>(bytes), 0);
                // Bits are packed lowest first, after the function code and byte count. Item 9 of
                // a read lands in pdu[3], bit 1.
                for (int i = 0; i < second; ++i)
                    if (function == 1 ? coil_value(address + i) : discrete_value(address + i))
                        pdu[2 + static_cast<std::size_t>(i / 8)] |= static_cast<std::uint8_t>(1 << (i % 8));
            }
            return pdu;
        }
        // A register write is stored, but a coil write is just acknowledged: coil reads are
        // computed from the address and do not change afterwards.
        case 5:
        case 6:
            if (address >= MAPPED) return exception(ILLEGAL_ADDRESS);
            if (function == 6) holding[static_cast<std::size_t>(address)] = static_cast<std::uint16_t>(second);
            pdu.insert(pdu.end(), q.begin() + 1, q.begin() + 5);
            return pdu;
        case 15:
        case 16:
            if (address + second > MAPPED) return exception(ILLEGAL_ADDRESS);
            // The values start at byte 6, after function, address, count and byte count. The loop
            // also ends at the first register whose two bytes are not in the request, so register
            // i is stored if the request has at least 8 + 2 * i bytes.
            if (function == 16)
                for (int i = 0; i < second && q.size() >= 6 + 2 * static_cast<std::size_t>(i) + 2; ++i)
                    holding[static_cast<std::size_t>(address + i)] = word(q, 6 + 2 * static_cast<std::size_t>(i));
            pdu.insert(pdu.end(), q.begin() + 1, q.begin() + 5);
            return pdu;
        case 17: {  // report server id: id byte, run indicator on, then the additional data
            const std::string data = "LMB-fake";
            // The count covers the id byte, the run indicator and the text: 2 + 8 = 10.
            pdu.push_back(static_cast<std::uint8_t>(2 + data.size()));
            pdu.push_back(static_cast<std::uint8_t>(unit));
            pdu.push_back(0xFF);
            pdu.insert(pdu.end(), data.begin(), data.end());
            return pdu;
        }
        case 22: {  // mask write: (current AND and_mask) OR (or_mask AND NOT and_mask)
            if (q.size() != 7) return exception(3);
            if (address >= MAPPED) return exception(ILLEGAL_ADDRESS);
            const std::uint16_t and_mask = word(q, 3), or_mask = word(q, 5);
            auto& reg = holding[static_cast<std::size_t>(address)];
            // Bits set in and_mask keep their current value, the others are taken from or_mask.
            // With 0x1005 stored, and_mask 0xFF00 and or_mask 0x0042, the result is 0x1000 |
            // 0x0042 = 0x1042.
            reg = static_cast<std::uint16_t>((reg & and_mask) | (or_mask & ~and_mask));
            pdu.insert(pdu.end(), q.begin() + 1, q.end());
            return pdu;
        }
        case 23: {  // read/write multiple: the write first, then the read
            if (q.size() < 10) return exception(3);
            const int read_count = second;
            const int write_address = word(q, 5);
            const int write_count = word(q, 7);
            // Ten bytes of header, then two for each register written: a write of 2 registers must
            // be exactly 14 bytes. This and the range check come before the first store, so a
            // refused request changes nothing.
            if (q.size() != 10 + 2 * static_cast<std::size_t>(write_count)) return exception(3);
            if (address + read_count > MAPPED || write_address + write_count > MAPPED)
                return exception(ILLEGAL_ADDRESS);
            // Storing before reading matters when the two ranges overlap: the reply then carries
            // the new values.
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
        case USER_FUNCTION:
            pdu.insert(pdu.end(), USER_REPLY, USER_REPLY + std::char_traits<char>::length(USER_REPLY));
            return pdu;
        default: return exception(ILLEGAL_FUNCTION);
        }
    }

    // The `!` uses the result of `write`, since GCC can still warn about an ignored result after a
    // plain cast to void.
    void put(const std::vector<std::uint8_t>& bytes) const { (void)!::write(fd, bytes.data(), bytes.size()); }

    // Sends the reply the way `how` misbehaves; false when it did not go out whole.
    bool send_reply(std::span<const std::uint8_t> query, Behaviour how) {
        switch (how) {
        case Behaviour::silent: return false;
        case Behaviour::bad_crc: put(encode(unit, reply_pdu(query), true)); return true;
        case Behaviour::other_unit: put(encode(unit + 1, reply_pdu(query), false)); return true;
        case Behaviour::double_reply:
        case Behaviour::trailing_bytes: {
            // The extra bytes are a write of their own after the reply: they reach the near
            // end after the reply frame, where only emptying the line before the next
            // request keeps them from being read as its answer.
            const auto bytes = encode(unit, reply_pdu(query), false);
            put(bytes);
            pause(current_pace());
            put(how == Behaviour::double_reply ? bytes : std::vector<std::uint8_t>{0x00, 0xFF, 0x55});
            // Extras have their own count, raised once the extra bytes are written. The reply
            // itself is counted later, by `serve_request`, so `replies_sent` goes up after
            // `extras_sent`.
            std::lock_guard guard(lock);
            ++extras_sent;
            return true;
        }
        // The register asked for is the one written; just the address in the echo is altered.
        case Behaviour::wrong_echo: {
            auto pdu = reply_pdu(query);
            if (query[0] == 5 || query[0] == 6) pdu[2] = static_cast<std::uint8_t>(pdu[2] + 1);  // the register after
            put(encode(unit, pdu, false));
            return true;
        }
        case Behaviour::trickle: {
            const auto gap = current_pace();
            for (const std::uint8_t byte : encode(unit, reply_pdu(query), false)) {
                // Checked before each byte, so choosing another behaviour or stopping the device
                // cuts the reply off midway. It then returns false and the reply is not counted.
                if (stop || current_behaviour() != Behaviour::trickle) return false;
                put({byte});
                pause(gap);
            }
            return true;
        }
        // `serve_request` diverts endless_device_id before this point. It arrives here only if the
        // test selects it between that check and the later copy of the behaviour, and is then
        // answered normally.
        case Behaviour::endless_device_id:
        case Behaviour::normal: put(encode(unit, reply_pdu(query), false)); return true;
        }
        return false;
    }

    // Copies the pace out under the lock, so the pauses that follow run unlocked and the test can
    // change settings meanwhile.
    std::chrono::milliseconds current_pace() const {
        std::lock_guard guard(lock);
        return pace;
    }

    // Device identification pages for ever: one object a page, "more follows" on every page.
    // Any other request gets no reply.
    void serve_device_id(std::span<const std::uint8_t> q) {
        // The request is 2B 0E, a read code and the first object wanted. Anything else is ignored
        // before being logged, so `requests` does not show it.
        if (q.size() != 4 || q[0] != 0x2B || q[1] != 0x0E) return;
        const std::uint8_t object = q[3];
        {
            std::lock_guard guard(lock);
            requests.push_back({unit, 0x2B, object, q[2]});
        }
        pause(current_pace());
        // The behaviour may have changed during the pause; the page is then dropped rather than
        // sent late.
        if (stop || current_behaviour() != Behaviour::endless_device_id) return;
        // FF is "more follows", and the byte after it names the object to ask for next. That
        // number wraps from 255 to 0, so a master following it never reaches an end. The rest is
        // one object of length 1.
        const std::vector<std::uint8_t> page{0x2B, 0x0E,   q[2], 0x01, 0xFF, static_cast<std::uint8_t>(object + 1),
                                             0x01, object, 0x01, 'x'};
        put(encode(unit, page, false));
        std::lock_guard guard(lock);
        ++replies_sent;
    }

    void serve_request(std::span<const std::uint8_t> query) {
        if (current_behaviour() == Behaviour::endless_device_id) return serve_device_id(query);
        const int function = query[0];
        const int address = word(query, 1);
        const int second = word(query, 3);
        std::chrono::microseconds wait;
        Behaviour how;
        {
            std::lock_guard guard(lock);
            // Logged before the delay, so `wait_for_request` can return while the reply is still
            // pending. Delay and behaviour are copied in the same step, so a later change of delay
            // applies from the next request.
            requests.push_back({unit, function, address, second});
            wait = delay;
            how = behaviour;
        }
        // A user function's bytes are data rather than an address, so a chance match must not
        // silence it. For other functions the request stays logged but gets no reply.
        if (function != USER_FUNCTION && address == SILENT) return;
        if (wait.count() > 0) pause(wait);
        if (stop) return;
        bool sent = true;
        // Addresses just above the base choose the exception code: base + 2 gives code 2, up to
        // 11. This overrides the behaviour, and the registers are not touched.
        if (address > EXCEPTION_BASE && address <= EXCEPTION_BASE + 11) {
            put(encode(unit,
                       std::vector<std::uint8_t>{static_cast<std::uint8_t>(function | 0x80),
                                                 static_cast<std::uint8_t>(address - EXCEPTION_BASE)},
                       false));
        } else if (address == BAD_CRC || address == WRONG_UNIT) {
            put(encode(address == WRONG_UNIT ? unit + 1 : unit, reply_pdu(query), address == BAD_CRC));
        } else {
            sent = send_reply(query, how);
        }
        // Silence and an interrupted trickle are not counted. The count rises after the write, so
        // `wait_for_replies` does not return ahead of it.
        if (sent) {
            std::lock_guard guard(lock);
            ++replies_sent;
        }
    }

    // `silent`: the line has been quiet since the last byte, which ends a request whose length its
    // function code does not tell (a user function code).
    framing::Decoded decode(std::span<const std::uint8_t> pending, bool silent) const {
        // ASCII frames carry their own start and end marks, so silence on the line plays no part
        // in decoding them.
        return framing == Framing::rtu ? framing::rtu::decode(pending, framing::Side::request, silent)
                                       : framing::ascii::decode(pending);
    }

    void serve() {
        std::vector<std::uint8_t> pending;
        auto last_byte = std::chrono::steady_clock::now();
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            // The 20 ms timeout does two jobs: it bounds how long an idle thread takes to notice
            // `stop`, and its expiry is what counts as the line being silent.
            const int ready = ::poll(&p, 1, 20);
            if (ready > 0 && !(p.revents & POLLIN)) {
                // With the other end closed `poll` returns at once, so without this sleep the loop
                // would spin.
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
            // Only a timeout is silence; a failed `poll` returns -1 and does not end a request.
            const bool silent = ready == 0;
            // One read may bring several requests, or part of one. Whole ones are served in order
            // and an incomplete tail waits for more bytes.
            while (!pending.empty() && !stop) {
                const framing::Decoded d = decode(pending, silent);
                if (d.verdict == framing::Verdict::need_more) break;
                // A frame of size 0 would erase nothing and repeat this loop for ever, so it is
                // treated like a bad frame.
                if (d.verdict != framing::Verdict::frame || d.size == 0) {
                    pending.clear();  // out of step: start again with the next request
                    break;
                }
                const std::vector<std::uint8_t> query = d.frame.pdu;
                const int to = d.frame.unit;
                pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(d.size));
                // Requests to other units are taken off the buffer all the same, which keeps the
                // framing in step, but are neither logged nor answered.
                if (to == unit && !query.empty()) serve_request(query);
            }
            // an ASCII frame that never ends: drop it once the line has long been quiet
            if (silent && !pending.empty() && std::chrono::steady_clock::now() - last_byte > STALE_REQUEST)
                pending.clear();
        }
    }
};

FakeRtuSlave::FakeRtuSlave(std::string device, int unit, Framing framing) : state_(std::make_shared<State>()) {
    state_->device = std::move(device);
    state_->unit = unit;
    state_->framing = framing;
    // O_NOCTTY keeps the line from becoming the test process's controlling terminal; O_NONBLOCK
    // keeps `read` and `write` from stalling the thread, which could then not see `stop`.
    state_->fd = ::open(state_->device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (state_->fd < 0)
        throw std::runtime_error("fake device cannot open its end: " + std::string(std::strerror(errno)));
    // Raw mode turns off echo, line buffering and character translation, which would otherwise
    // alter binary frames or send requests back to the near end.
    termios tio{};
    if (::tcgetattr(state_->fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(state_->fd, TCSANOW, &tio);
    }
    for (int a = 0; a < MAPPED; ++a) state_->holding[static_cast<std::size_t>(a)] = holding_value(a);
    // Started last, once the registers and line are ready. The thread holds its own reference to
    // the state.
    thread_ = std::thread([state = state_] { state->serve(); });
}

// The flag must be set before the join, or `serve` would not return. Pauses and the poll timeout
// are short, so the wait is too.
FakeRtuSlave::~FakeRtuSlave() {
    state_->stop = true;
    if (thread_.joinable()) thread_.join();
}

void FakeRtuSlave::set_reply_delay(std::chrono::microseconds delay) {
    std::lock_guard guard(state_->lock);
    state_->delay = delay;
}

// Takes effect from the next request, except that a trickled reply or a pending identification
// page is abandoned when the behaviour changes.
void FakeRtuSlave::set_behaviour(Behaviour behaviour, std::chrono::milliseconds pace) {
    std::lock_guard guard(state_->lock);
    state_->behaviour = behaviour;
    state_->pace = pace;
}

std::size_t FakeRtuSlave::replies_sent() const {
    std::lock_guard guard(state_->lock);
    return state_->replies_sent;
}

// The count runs from the device's creation, so pass a total rather than a number of new replies.
// A zero limit returns false without looking.
bool FakeRtuSlave::wait_for_replies(std::size_t count, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (replies_sent() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::size_t FakeRtuSlave::extras_sent() const {
    std::lock_guard guard(state_->lock);
    return state_->extras_sent;
}

// Returns a copy, so the caller can walk it while the device thread goes on adding requests.
std::vector<FakeRtuSlave::Request> FakeRtuSlave::requests() const {
    std::lock_guard guard(state_->lock);
    return state_->requests;
}

// Searches the whole log each time, so an earlier request with the same address satisfies it at
// once.
bool FakeRtuSlave::wait_for_request(int address, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& r : requests())
            if (r.address == address) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::uint16_t FakeRtuSlave::holding(int address) const {
    std::lock_guard guard(state_->lock);
    // `at` throws std::out_of_range for addresses from 10000 up, and for negative ones, which
    // become huge when converted.
    return state_->holding.at(static_cast<std::size_t>(address));
}

}  // namespace korvane::test
