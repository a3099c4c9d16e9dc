#pragma once
// A fake Modbus device on UDP, 127.0.0.1 (ephemeral port), on its own thread. Requests come
// one a datagram in the framing it is made for; a reply function gives the datagrams that go
// back for each, each after its own delay and, when asked, from another port of the same host
// (as a stray sender would). Every request is recorded with the client's port.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/fake_tcp_device.hpp"

namespace korvane::test {

enum class UdpFraming { mbap, rtu, ascii };

struct UdpDatagram {
    Bytes bytes;
    std::chrono::milliseconds after{0};  // after the request came
    bool from_other_port = false;
};
using UdpReplyFunction = std::function<std::vector<UdpDatagram>(const DeviceRequest&)>;

// The well-behaved reply to a request (normal_pdu), framed as `framing` frames it.
Bytes udp_reply_bytes(UdpFraming framing, const DeviceRequest& request);
UdpReplyFunction udp_answer_values(UdpFraming framing);

struct UdpRequestSeen {
    DeviceRequest request;
    unsigned short client_port = 0;
};

class FakeUdpDevice {
public:
    explicit FakeUdpDevice(UdpReplyFunction reply, UdpFraming framing = UdpFraming::mbap);
    ~FakeUdpDevice();
    FakeUdpDevice(const FakeUdpDevice&) = delete;
    FakeUdpDevice& operator=(const FakeUdpDevice&) = delete;

    unsigned short port() const { return port_; }
    unsigned short other_port() const { return other_port_; }
    std::vector<UdpRequestSeen> requests() const;
    // Datagrams sent back so far.
    int sent() const;

    struct Shared;

private:
    boost::asio::io_context io_;
    std::shared_ptr<Shared> shared_;
    unsigned short port_ = 0;
    unsigned short other_port_ = 0;
    std::thread thread_;
};

}  // namespace korvane::test
