#include "support/fake_tcp_device.hpp"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace korvane::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

struct FakeTcpDevice::Shared {
    Shared(asio::io_context& io, FakeTcpBehaviour b) : behaviour(b), acceptor(io), gate(io) {}
    FakeTcpBehaviour behaviour;
    tcp::acceptor acceptor;
    asio::steady_timer gate;  // hold_until: waiting connections sleep on it until it is cancelled
    bool gate_open = false;
    int waiting = 0;
    int requests = 0;
    mutable std::mutex mutex;
    std::vector<FakeConnection> records;
    int max_waiting = 0;
};

namespace {

void put16(std::vector<std::uint8_t>& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

std::vector<std::uint8_t> reply_pdu(const FakeTcpBehaviour& b, int request_no, int function, int first, int second) {
    std::vector<std::uint8_t> pdu;
    const bool exception = b.mode == FakeTcpBehaviour::Mode::exception &&
                           (b.exceptions_first < 0 || request_no < b.exceptions_first);
    if (exception) {
        pdu.push_back(static_cast<std::uint8_t>(function | 0x80));
        if (b.exception_code) pdu.push_back(static_cast<std::uint8_t>(*b.exception_code));
        return pdu;
    }
    pdu.push_back(static_cast<std::uint8_t>(function));
    if (function == 6) {
        put16(pdu, first);
        put16(pdu, b.write_echo.value_or(static_cast<std::uint16_t>(second)));
        return pdu;
    }
    if (b.without_data) return pdu;
    std::vector<std::uint8_t> data;
    if (function == 3 || function == 4) {
        const int n = std::max(0, second + b.register_delta);
        for (int i = 0; i < n; ++i)
            put16(data, function == 3 ? FakeTcpDevice::holding_value(first + i)
                                      : FakeTcpDevice::input_value(first + i));
    } else {
        const int bytes = b.bit_bytes.value_or((second + 7) / 8);
        for (int byte = 0; byte < bytes; ++byte) {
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
    pdu.push_back(static_cast<std::uint8_t>(b.malformed == Malformed::byte_count ? data.size() + 2 : data.size()));
    pdu.insert(pdu.end(), data.begin(), data.end());
    return pdu;
}

asio::awaitable<void> serve(std::shared_ptr<FakeTcpDevice::Shared> s, tcp::socket socket) {
    std::size_t index;
    {
        std::lock_guard lock(s->mutex);
        index = s->records.size();
        s->records.push_back(FakeConnection{clock_type::now(), {}, {}, {}, {}, {}});
    }
    const FakeTcpBehaviour& b = s->behaviour;
    for (;;) {
        std::array<std::uint8_t, 260> in{};
        boost::system::error_code ec;
        co_await asio::async_read(socket, asio::buffer(in.data(), 7), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        const unsigned tid = in[0] << 8 | in[1];
        const unsigned length = in[4] << 8 | in[5];
        if (length < 2 || length > 254) co_return;
        co_await asio::async_read(socket, asio::buffer(in.data() + 7, length - 1),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        const int unit = in[6], function = in[7];
        const int first = length >= 6 ? (in[8] << 8 | in[9]) : 0;
        const int second = length >= 6 ? (in[10] << 8 | in[11]) : 0;
        int request_no;
        {
            std::lock_guard lock(s->mutex);
            auto& r = s->records[index];
            r.unit = unit;
            r.function = function;
            r.first = first;
            r.second = second;
            request_no = s->requests++;
        }
        if (b.mode == FakeTcpBehaviour::Mode::silent) continue;  // read on, never answer

        if (b.hold_until > 0 && !s->gate_open) {
            ++s->waiting;
            {
                std::lock_guard lock(s->mutex);
                s->max_waiting = std::max(s->max_waiting, s->waiting);
            }
            if (s->waiting >= b.hold_until) {
                s->gate_open = true;
                s->gate.cancel();
            } else {
                co_await s->gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            --s->waiting;
        }

        auto pdu = reply_pdu(b, request_no, function, first, second);
        std::vector<std::uint8_t> out;
        put16(out, b.malformed == Malformed::transaction_id ? tid + 1 : tid);
        put16(out, b.malformed == Malformed::protocol_id ? 1 : 0);
        const unsigned length_field = b.malformed == Malformed::length_too_small   ? 1
                                      : b.malformed == Malformed::length_too_large ? 300
                                                                                   : pdu.size() + 1;
        put16(out, length_field);
        out.push_back(static_cast<std::uint8_t>(unit));
        if (b.malformed == Malformed::function_code) pdu[0] = 0x11;
        out.insert(out.end(), pdu.begin(), pdu.end());
        if (b.malformed == Malformed::close_mid_reply) out.resize(4);

        co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        {
            std::lock_guard lock(s->mutex);
            s->records[index].replied = clock_type::now();
        }
        if (ec || b.malformed == Malformed::close_mid_reply) co_return;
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

FakeTcpDevice::FakeTcpDevice(FakeTcpBehaviour behaviour) : shared_(std::make_shared<Shared>(io_, behaviour)) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    shared_->acceptor.open(endpoint.protocol());
    shared_->acceptor.bind(endpoint);
    shared_->acceptor.listen(asio::socket_base::max_listen_connections);
    port_ = shared_->acceptor.local_endpoint().port();
    shared_->gate.expires_after(std::chrono::seconds(20));
    asio::co_spawn(io_, accept_loop(shared_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

FakeTcpDevice::~FakeTcpDevice() {
    io_.stop();
    thread_.join();
}

std::vector<FakeConnection> FakeTcpDevice::connections() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->records;
}

int FakeTcpDevice::max_waiting() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->max_waiting;
}

unsigned short FakeTcpDevice::closed_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();  // closed when the acceptor goes
}

}  // namespace korvane::test
