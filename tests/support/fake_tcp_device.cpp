/*
 * Serves Modbus requests on a loopback TCP port, with coroutines on one background thread. The
 * accept loop spawns a serving coroutine for each connection, which reads a request in MBAP, RTU
 * or ASCII framing, records it, asks the reply function for an answer and sends it, possibly
 * delayed, held at a gate or followed by a close. The reply functions build on normal_pdu, or on
 * one another, to give right, damaged or missing answers.
 */
#include "support/fake_tcp_device.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "modbus/framing/ascii.hpp"
#include "modbus/framing/rtu.hpp"

namespace korvane::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

// The mutex guards records, max_waiting and later_sent, which tests read from their own thread.
// The gate and its count are touched by coroutines on the io thread alone and need no lock.
struct FakeTcpDevice::Shared {
    Shared(asio::io_context& io, ReplyFunction reply, FakeTcpOptions options)
        : reply(std::move(reply)), options(options), acceptor(io), gate(io) {}
    ReplyFunction reply;
    FakeTcpOptions options;
    tcp::acceptor acceptor;
    asio::steady_timer gate;  // hold_until: waiting connections sleep on it until it is cancelled
    bool gate_open = false;
    int waiting = 0;
    int requests = 0;
    mutable std::mutex mutex;
    // Only ever appended to, so the index a connection takes stays good for its lifetime.
    std::vector<FakeConnection> records;
    int max_waiting = 0;
    int later_sent = 0;
};

namespace {

void put16(Bytes& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

}  // namespace

Bytes normal_pdu(const DeviceRequest& r) {
    const int function = r.function(), first = r.first(), second = r.second();
    Bytes pdu{static_cast<std::uint8_t>(function)};
    if (function == 5 || function == 6 || function == 15 || function == 16) {
        put16(pdu, first);  // the echo of a write: address and value, or address and quantity
        put16(pdu, second);
        return pdu;
    }
    Bytes data;
    if (function == 3 || function == 4) {
        for (int i = 0; i < second; ++i)
            put16(data,
                  function == 3 ? FakeTcpDevice::holding_value(first + i) : FakeTcpDevice::input_value(first + i));
    } else {
        // A quantity of 10 gives two bytes; the second carries bits 8 and 9, then six ones (0xFC)
        // as fill, so a client that reads past the quantity sees bits that are on.
        for (int byte = 0; byte < (second + 7) / 8; ++byte) {
            std::uint8_t v = 0;
            for (int bit = 0; bit < 8; ++bit) {
                const int i = byte * 8 + bit;
                const bool on = i >= second ? true  // fill bits set on purpose
                                            : (function == 1 ? FakeTcpDevice::coil_value(first + i)
                                                             : FakeTcpDevice::discrete_value(first + i));
                if (on) v |= static_cast<std::uint8_t>(1u << bit);
            }
            data.push_back(v);
        }
    }
    pdu.push_back(static_cast<std::uint8_t>(data.size()));
    pdu.insert(pdu.end(), data.begin(), data.end());
    return pdu;
}

// The MBAP length counts the unit and the PDU: 5 bytes of PDU give a length of 6 and 12 bytes in
// all. The transaction id is the request's, by which a Modbus TCP client matches replies.
Bytes frame(const DeviceRequest& request, const Bytes& pdu) {
    Bytes out;
    put16(out, request.transaction_id);
    put16(out, 0);
    put16(out, static_cast<unsigned>(pdu.size() + 1));
    out.push_back(request.unit);
    out.insert(out.end(), pdu.begin(), pdu.end());
    return out;
}

ReplyFunction answer_pdu(std::function<Bytes(const DeviceRequest&)> pdu) {
    return [pdu = std::move(pdu)](const DeviceRequest& r) { return DeviceReply{frame(r, pdu(r))}; };
}

ReplyFunction answer_values() { return answer_pdu(normal_pdu); }

// Without a code the PDU is the function byte alone; the frame around it stays consistent, with a
// length of 2.
ReplyFunction exception_reply(std::optional<int> code) {
    return answer_pdu([code](const DeviceRequest& r) {
        Bytes pdu{static_cast<std::uint8_t>(r.function() | 0x80)};
        if (code) pdu.push_back(static_cast<std::uint8_t>(*code));
        return pdu;
    });
}

ReplyFunction silent() {
    return [](const DeviceRequest&) { return DeviceReply{}; };
}

ReplyFunction close_mid_reply() {
    return [](const DeviceRequest& r) {
        Bytes bytes = frame(r, normal_pdu(r));
        // Cuts after the transaction and protocol ids, before the length, so the client cannot
        // know how much is missing.
        bytes.resize(4);
        return DeviceReply{bytes, true};
    };
}

// The edit sees the whole frame, header first, with the function code at index 7. The length field
// is already written and does not follow a change of size.
ReplyFunction edit_reply(std::function<void(Bytes&)> edit) {
    return [edit = std::move(edit)](const DeviceRequest& r) {
        Bytes bytes = frame(r, normal_pdu(r));
        edit(bytes);
        return DeviceReply{bytes};
    };
}

// The request number counts from 0 over the whole device, not per connection: with n = 2 requests
// 0 and 1 get `first`, even if the client reconnects between them.
ReplyFunction first_then(int n, ReplyFunction first, ReplyFunction then) {
    return [n, first = std::move(first), then = std::move(then)](const DeviceRequest& r) {
        return r.number < n ? first(r) : then(r);
    };
}

// The edit runs after the CRC is in place, so changing a byte it covers makes the CRC wrong. An
// empty function leaves the frame as it is.
ReplyFunction rtu_reply(std::function<void(Bytes&)> edit) {
    return [edit = std::move(edit)](const DeviceRequest& request) {
        DeviceReply reply{framing::rtu::frame(request.unit, normal_pdu(request)), false};
        if (edit) edit(reply.bytes);
        return reply;
    };
}

ReplyFunction ascii_reply(std::function<void(Bytes&)> edit) {
    return [edit = std::move(edit)](const DeviceRequest& request) {
        DeviceReply reply{framing::ascii::frame(request.unit, normal_pdu(request)), false};
        if (edit) edit(reply.bytes);
        return reply;
    };
}

namespace {

// hold_until: the connection waits until enough others wait with it.
asio::awaitable<void> wait_at_gate(FakeTcpDevice::Shared& s) {
    // With hold_until = 3 the first two connections sleep, and the third opens the gate and wakes
    // them. The gate then stays open, and serve passes it by.
    ++s.waiting;
    {
        std::lock_guard lock(s.mutex);
        s.max_waiting = std::max(s.max_waiting, s.waiting);
    }
    if (s.waiting >= s.options.hold_until) {
        s.gate_open = true;
        s.gate.cancel();
    } else {
        // Cancelling the gate is the normal wake-up and arrives as an error; caught in `ec`, it
        // does not throw and end the connection unanswered.
        boost::system::error_code ec;
        co_await s.gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    --s.waiting;
}

// Sends `bytes` after `after` without holding up the connection's reads. One write call: on
// loopback a frame this small goes out whole, never interleaved with another.
void send_later(const std::shared_ptr<FakeTcpDevice::Shared>& s, const std::shared_ptr<tcp::socket>& socket,
                Bytes bytes, std::chrono::milliseconds after) {
    // The handler holds its own timer, as destroying the timer would cancel the wait.
    auto timer = std::make_shared<asio::steady_timer>(socket->get_executor(), after);
    timer->async_wait([timer, s, socket, bytes = std::move(bytes)](const boost::system::error_code& ec) {
        if (ec || !socket->is_open()) return;
        boost::system::error_code failed;
        asio::write(*socket, asio::buffer(bytes), failed);
        if (failed) return;
        std::lock_guard lock(s->mutex);
        ++s->later_sent;
    });
}

asio::awaitable<void> serve(std::shared_ptr<FakeTcpDevice::Shared> s, tcp::socket accepted) {
    // Shared with the replies sent later, which may outlive this loop.
    const auto shared_socket = std::make_shared<tcp::socket>(std::move(accepted));
    tcp::socket& socket = *shared_socket;
    // Closes explicitly, since a pending later reply still holds the socket and would keep the
    // connection open after this coroutine ends.
    struct CloseOnExit {
        tcp::socket& socket;
        ~CloseOnExit() {
            boost::system::error_code ignored;
            socket.close(ignored);
        }
    } close_on_exit{socket};
    std::size_t index;
    {
        std::lock_guard lock(s->mutex);
        index = s->records.size();
        s->records.push_back(FakeConnection{clock_type::now(), {}, {}, {}, {}, {}});
    }
    // Runs on any co_return, even in the middle of a request. Declared after close_on_exit, it is
    // destroyed first, so the record reads closed just before the socket is.
    struct MarkClosed {
        FakeTcpDevice::Shared& s;
        std::size_t index;
        ~MarkClosed() {
            std::lock_guard lock(s.mutex);
            s.records[index].closed = true;
        }
    } mark_closed{*s, index};
    for (;;) {
        std::array<std::uint8_t, framing::ascii::MAX_FRAME> in{};
        boost::system::error_code ec;
        DeviceRequest request;
        if (s->options.ascii) {
            // byte by byte up to the LF, within the largest frame
            std::size_t size = 0;
            do {
                if (size == in.size()) co_return;
                co_await asio::async_read(socket, asio::buffer(in.data() + size, 1),
                                          asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
            } while (in[size++] != '\n');
            const auto decoded = framing::ascii::decode(std::span<const std::uint8_t>(in.data(), size));
            if (decoded.verdict != framing::Verdict::frame) co_return;
            request.unit = decoded.frame.unit;
            request.pdu = decoded.frame.pdu;
        } else if (s->options.rtu) {
            // As long as the function code (and byte count) tell; a request whose length they do
            // not tell (a user function code, a diagnostics echo) ends where the connection
            // stays quiet for a moment, as the client sends a frame in one write.
            std::size_t size = 0;
            bool till_quiet = false;
            for (;;) {
                const auto length = framing::rtu::request_frame_length(std::span<const std::uint8_t>(in.data(), size));
                till_quiet = length.kind == framing::Length::Kind::unknown;
                if (till_quiet) break;
                // While the length is still unsettled, length.bytes is how far to read before
                // asking again; once known, it is the frame's end.
                const std::size_t wanted = std::min(length.bytes, in.size());
                if (length.kind == framing::Length::Kind::known && size >= wanted) break;
                co_await asio::async_read(socket, asio::buffer(in.data() + size, wanted - size),
                                          asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
                size = wanted;
                // With the buffer full, an unsettled length would ask for zero more bytes for
                // ever.
                if (wanted == in.size()) break;
            }
            while (till_quiet && size < in.size()) {
                asio::steady_timer quiet(socket.get_executor(), std::chrono::milliseconds(30));
                co_await quiet.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                // Each 30 ms round takes what has arrived; a round with nothing new ends the
                // request. Reading no more than available() reports keeps read_some from blocking
                // the thread.
                const std::size_t waiting = std::min(socket.available(ec), in.size() - size);
                if (ec || waiting == 0) break;
                size += socket.read_some(asio::buffer(in.data() + size, waiting), ec);
            }
            if (size < 4) co_return;
            request.unit = in[0];
            request.pdu.assign(in.begin() + 1, in.begin() + static_cast<std::ptrdiff_t>(size - 2));
        } else {
            co_await asio::async_read(socket, asio::buffer(in.data(), 7),
                                      asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            const unsigned length = in[4] << 8 | in[5];
            // The length counts the unit, so 2 is a bare function code and 254 a PDU of 253 bytes.
            // The seven header bytes already include the unit, hence length - 1 below: a length of
            // 6 leaves 5 to read.
            if (length < 2 || length > 254) co_return;
            co_await asio::async_read(socket, asio::buffer(in.data() + 7, length - 1),
                                      asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            request.transaction_id = static_cast<std::uint16_t>(in[0] << 8 | in[1]);
            request.unit = in[6];
            request.pdu.assign(in.begin() + 7, in.begin() + 7 + (length - 1));
        }
        {
            // The fields are overwritten by each request, so a record shows the connection's last
            // one and how many there were.
            std::lock_guard lock(s->mutex);
            auto& r = s->records[index];
            r.unit = request.unit;
            r.function = request.function();
            r.first = request.first();
            r.second = request.second();
            ++r.requests;
            request.number = s->requests++;
        }
        // Called on the io thread with the mutex free; a reply function that blocks holds up every
        // connection.
        const DeviceReply reply = s->reply(request);
        // Its time runs from here, not from the reply: later bytes due after 10 ms overtake a
        // reply delayed by 50. They go out even when the reply itself is silent.
        if (!reply.later.empty()) send_later(s, shared_socket, reply.later, reply.later_after);
        if (reply.delay.count() > 0) {
            asio::steady_timer pause(socket.get_executor(), reply.delay);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (reply.bytes.empty() && !reply.close) continue;  // silent: read on, never answer

        // Silent requests have left above and do not count towards the gate.
        if (s->options.hold_until > 0 && !s->gate_open) co_await wait_at_gate(*s);
        {
            // Taken before the bytes go out: the client cannot have the reply any earlier.
            std::lock_guard lock(s->mutex);
            s->records[index].replied = clock_type::now();
        }
        co_await asio::async_write(socket, asio::buffer(reply.bytes), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || reply.close) co_return;
    }
}

asio::awaitable<void> accept_loop(std::shared_ptr<FakeTcpDevice::Shared> s) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await s->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        asio::co_spawn(s->acceptor.get_executor(), serve(s, std::move(socket)), asio::detached);
    }
}

}  // namespace

FakeTcpDevice::FakeTcpDevice(ReplyFunction reply, FakeTcpOptions options)
    : shared_(std::make_shared<Shared>(io_, std::move(reply), options)) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    shared_->acceptor.open(endpoint.protocol());
    shared_->acceptor.bind(endpoint);
    shared_->acceptor.listen(asio::socket_base::max_listen_connections);
    port_ = shared_->acceptor.local_endpoint().port();
    // Bounds the wait at the gate: if too few connections come, the sleepers go on 20 s after
    // construction.
    shared_->gate.expires_after(std::chrono::seconds(20));
    // Spawned before the thread starts, as run() returns at once when it has no work.
    asio::co_spawn(io_, accept_loop(shared_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

FakeTcpDevice::~FakeTcpDevice() {
    // Abandons pending reads and waits, so the join does not wait for clients to hang up.
    io_.stop();
    thread_.join();
}

std::vector<FakeConnection> FakeTcpDevice::connections() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->records;
}

int FakeTcpDevice::open_connections() const {
    std::lock_guard lock(shared_->mutex);
    return static_cast<int>(std::count_if(shared_->records.begin(), shared_->records.end(),
                                          [](const FakeConnection& c) { return !c.closed; }));
}

int FakeTcpDevice::later_sent() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->later_sent;
}

int FakeTcpDevice::max_waiting() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->max_waiting;
}

// Takes a port the system had free and lets it go on return, so connecting to it is refused as
// long as nobody else binds it.
unsigned short FakeTcpDevice::closed_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();  // closed when the acceptor goes
}

}  // namespace korvane::test
