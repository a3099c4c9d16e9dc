/*
 * Answers UDP datagrams from a coroutine that parses a request, records it, calls the reply
 * function and gives each datagram that comes back a timer of its own. Once the constructor has
 * started the thread, the sockets are used on that thread alone, while `seen` and `sent` are also
 * read by the test and so go through the mutex. The coroutine and the pending timers share
 * ownership of the state, whose sockets belong to `io_`; `io_` is declared before the other
 * members and so outlives them.
 */
#include "support/fake_udp_device.hpp"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "modbus/framing/ascii.hpp"
#include "modbus/framing/mbap.hpp"
#include "modbus/framing/rtu.hpp"

namespace korvane::test {

namespace asio = boost::asio;
using udp = asio::ip::udp;

struct FakeUdpDevice::Shared {
    Shared(asio::io_context& io, UdpReplyFunction reply, UdpFraming framing)
        : reply(std::move(reply)), framing(framing), socket(io), other(io) {}
    UdpReplyFunction reply;
    UdpFraming framing;
    udp::socket socket;
    // Used for sending alone: nothing receives on it, so a request sent to this port gets no
    // answer.
    udp::socket other;
    mutable std::mutex mutex;
    std::vector<UdpRequestSeen> seen;
    int sent = 0;
};

Bytes udp_reply_bytes(UdpFraming framing, const DeviceRequest& request) {
    const Bytes pdu = normal_pdu(request);
    // The parameter `framing` does not hide the namespace here, since a name before `::` is looked
    // up among namespaces and types only.
    switch (framing) {
    case UdpFraming::rtu: return framing::rtu::frame(request.unit, pdu);
    case UdpFraming::ascii: return framing::ascii::frame(request.unit, pdu);
    case UdpFraming::mbap: break;
    }
    return frame(request, pdu);
}

UdpReplyFunction udp_answer_values(UdpFraming framing) {
    return [framing](const DeviceRequest& r) { return std::vector<UdpDatagram>{{udp_reply_bytes(framing, r)}}; };
}

namespace {

// The request in one datagram; false for one that is no frame of the device's framing.
bool parse(UdpFraming framing, std::span<const std::uint8_t> datagram, DeviceRequest& request) {
    if (framing == UdpFraming::rtu) {
        // Unit, function code and two CRC bytes make 4 the least size, and the check keeps the
        // iterators below in range. A read request of 8 bytes gives unit `[0]`, a PDU of 5 bytes
        // and 2 bytes of CRC.
        if (datagram.size() < 4 || !framing::rtu::crc_ok(datagram)) return false;
        request.unit = datagram[0];
        request.pdu.assign(datagram.begin() + 1, datagram.end() - 2);
        return true;
    }
    const auto decoded =
        framing == UdpFraming::ascii ? framing::ascii::decode(datagram) : framing::mbap::decode(datagram);
    // A datagram stands alone and nothing is carried over to the next one, so a verdict other than
    // a complete frame drops it.
    if (decoded.verdict != framing::Verdict::frame) return false;
    request.transaction_id = decoded.frame.transaction_id;
    request.unit = decoded.frame.unit;
    request.pdu = decoded.frame.pdu;
    return true;
}

void send_later(const std::shared_ptr<FakeUdpDevice::Shared>& s, UdpDatagram datagram, udp::endpoint to) {
    auto timer = std::make_shared<asio::steady_timer>(s->socket.get_executor(), datagram.after);
    // The handler holds the timer it waits on; without that reference the timer would die when
    // this function returns, which cancels the wait. Replies overtake one another by delay: one of
    // 50 ms leaves after a later one of 0 ms.
    timer->async_wait([timer, s, datagram = std::move(datagram), to](const boost::system::error_code& ec) {
        if (ec) return;
        boost::system::error_code failed;
        (datagram.from_other_port ? s->other : s->socket).send_to(asio::buffer(datagram.bytes), to, 0, failed);
        std::lock_guard lock(s->mutex);
        if (!failed) ++s->sent;
    });
}

asio::awaitable<void> serve(std::shared_ptr<FakeUdpDevice::Shared> s) {
    std::array<std::uint8_t, 1024> in{};
    for (;;) {
        udp::endpoint client;
        boost::system::error_code ec;
        const std::size_t size = co_await s->socket.async_receive_from(asio::buffer(in), client,
                                                                       asio::redirect_error(asio::use_awaitable, ec));
        // Only a cancelled receive ends the loop; after another error it waits for the next
        // datagram.
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        DeviceRequest request;
        if (!parse(s->framing, std::span<const std::uint8_t>(in.data(), size), request)) continue;
        {
            std::lock_guard lock(s->mutex);
            // Counts from 0 in order of arrival, before the request is added; datagrams that did
            // not parse take no number. The lock ends before the reply function runs, so that
            // function may call requests() or sent() without a deadlock.
            request.number = static_cast<int>(s->seen.size());
            s->seen.push_back({request, client.port()});
        }
        for (auto& datagram : s->reply(request)) send_later(s, std::move(datagram), client);
    }
}

}  // namespace

FakeUdpDevice::FakeUdpDevice(UdpReplyFunction reply, UdpFraming framing)
    : shared_(std::make_shared<Shared>(io_, std::move(reply), framing)) {
    const udp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    for (udp::socket* socket : {&shared_->socket, &shared_->other}) {
        socket->open(local.protocol());
        socket->bind(local);
    }
    port_ = shared_->socket.local_endpoint().port();
    other_port_ = shared_->other.local_endpoint().port();
    // Spawned before the thread starts, because run() returns at once when the loop has no work;
    // the pending receive then keeps it going.
    asio::co_spawn(io_, serve(shared_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

FakeUdpDevice::~FakeUdpDevice() {
    // Replies still waiting for their delay are dropped, and the join must come before the members
    // the thread uses are destroyed.
    io_.stop();
    thread_.join();
}

std::vector<UdpRequestSeen> FakeUdpDevice::requests() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->seen;
}

int FakeUdpDevice::sent() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->sent;
}

}  // namespace korvane::test
