#pragma once
// A link that only moves bytes to one device and back: a TCP connection, UDP datagrams, a
// serial line. The exchange loop (exchange.hpp) runs any framing over it; what differs per
// medium stays behind these few calls: how stale bytes are found before a request (and the
// silence a serial line keeps then), how long a read may wait, when the link counts as
// silent, and what is done to the link after a failed exchange.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace korvane::exchange {

// The bytes of one exchange as they crossed the link, never rebuilt.
struct ExchangeBytes {
    std::vector<std::uint8_t> stale;     // already waiting before the request: read and dropped
    std::vector<std::uint8_t> request;   // the frame sent
    std::vector<std::uint8_t> received;  // read after the request, in order; may run past the reply frame
};

// What one step on the link came to.
struct LinkStep {
    boost::system::error_code error;  // empty: done; timed_out: the exchange's time ran out
    std::string text;                 // the medium's own words for the error, where it has them
    // A read: the link has been silent since its last byte for long enough to end a frame (a
    // datagram's end is such a silence); nothing was added then.
    bool silent = false;
};

// What a read is after.
struct ReadGoal {
    std::size_t wanted = 0;        // the frame's whole length, 0 while it is not known
    bool ends_at_silence = false;  // the framing ends a frame of unknown length where the link falls silent
};

class ByteLink {
public:
    virtual ~ByteLink() = default;
    // Before a request: reads off what already waits, into `stale` (as far as the link keeps
    // it), and waits for whatever else the medium asks before a frame goes out.
    virtual boost::asio::awaitable<LinkStep> clear(std::vector<std::uint8_t>& stale) = 0;
    // Writes all of `bytes`.
    virtual boost::asio::awaitable<LinkStep> write(std::span<const std::uint8_t> bytes) = 0;
    // Adds to `received` what comes, at least a byte, or says the link fell silent or failed.
    virtual boost::asio::awaitable<LinkStep> read(std::vector<std::uint8_t>& received, ReadGoal goal) = 0;
    // Adds to `received` what already came behind a whole frame, without waiting: a link that
    // finds such bytes before its next request instead leaves this empty.
    virtual void take_ready(std::vector<std::uint8_t>& received) = 0;
    // The exchange failed: nothing of it may stay behind for the next one.
    virtual boost::asio::awaitable<void> settle() = 0;
};

}  // namespace korvane::exchange
