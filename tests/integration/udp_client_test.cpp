// The Modbus client over UDP against the fake UDP device on loopback: every framing, the
// matching rule (stray senders, other transactions, datagrams that are no whole frame), the
// time limit with its one retry on a new socket, and what the traffic log shows.

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "errors/error_types.hpp"
#include "modbus/framing/ascii.hpp"
#include "modbus/framing/rtu.hpp"
#include "modbus/tcp/modbus_client.hpp"
#include "modbus/tcp/udp_transport.hpp"
#include "support/fake_udp_device.hpp"
#include "support/tcp_operation.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using modbus::Registers;
using modbus_tcp::TcpFraming;
using test::Bytes;
using test::DeviceRequest;
using test::FakeTcpDevice;
using test::FakeUdpDevice;
using test::UdpDatagram;
using test::UdpFraming;
using namespace std::chrono_literals;

struct Framings {
    std::string name;
    TcpFraming client;
    UdpFraming device;
};
const std::vector<Framings> ALL_FRAMINGS{
    {"mbap", TcpFraming::mbap, UdpFraming::mbap},
    {"rtu", TcpFraming::rtu, UdpFraming::rtu},
    {"ascii", TcpFraming::ascii, UdpFraming::ascii},
};

// Runs `name` against the UDP device on `port`; the result, or the error raised.
modbus::OperationResult run_udp(const std::string& name, unsigned short port, TcpFraming framing,
                                modbus::OperationRequest request, modbus::TrafficLog* traffic = nullptr,
                                std::int64_t unit = 1, double timeout = 1.0) {
    modbus_tcp::TcpDevice device{.host = "127.0.0.1",
                                 .port = port,
                                 .unit = unit,
                                 .connect_timeout = timeout,
                                 .response_timeout = timeout,
                                 .framing = framing,
                                 .transport = modbus_tcp::LinkKind::udp};
    asio::io_context io;
    auto pending = asio::co_spawn(io, test::run_tcp_operation(name, device, std::move(request), {.traffic = traffic}),
                                  asio::use_future);
    io.run();
    return pending.get();
}

Registers read_holding(unsigned short port, TcpFraming framing, modbus::TrafficLog* traffic = nullptr,
                       double timeout = 1.0) {
    return std::get<Registers>(run_udp("read_holding", port, framing, {.address = 3, .count = 2}, traffic, 1, timeout));
}

const Registers EXPECTED{FakeTcpDevice::holding_value(3), FakeTcpDevice::holding_value(4)};

// The reply as the device would send it but with other register values: taken, it would show.
Bytes wrong_values(UdpFraming framing, const DeviceRequest& r) {
    Bytes pdu = test::normal_pdu(r);
    pdu[2] ^= 0x40;
    switch (framing) {
    case UdpFraming::rtu: return framing::rtu::frame(r.unit, pdu);
    case UdpFraming::ascii: return framing::ascii::frame(r.unit, pdu);
    case UdpFraming::mbap: break;
    }
    return test::frame(r, pdu);
}

std::vector<std::string> notes(const modbus::TrafficLog& traffic) {
    std::vector<std::string> out;
    for (const auto& f : traffic.after(0, 100).frames) out.push_back(f.note);
    return out;
}

bool has_note_starting(const modbus::TrafficLog& traffic, const std::string& start) {
    for (const auto& note : notes(traffic))
        if (note.rfind(start, 0) == 0) return true;
    return false;
}

TEST(UdpClient, ReadsAndWritesInEveryFramingOneDatagramEach) {
    for (const auto& f : ALL_FRAMINGS) {
        SCOPED_TRACE(f.name);
        FakeUdpDevice device(test::udp_answer_values(f.device), f.device);
        modbus::TrafficLog traffic;
        EXPECT_EQ(read_holding(device.port(), f.client, &traffic), EXPECTED);
        const auto written = std::get<modbus::Written>(
            run_udp("write_holding_single", device.port(), f.client, {.address = 9, .value = 77}));
        EXPECT_EQ(written.value, 77);
        const auto coils =
            std::get<modbus::Bits>(run_udp("read_coils", device.port(), f.client, {.address = 0, .count = 4}));
        EXPECT_EQ(coils, (modbus::Bits{true, false, false, true}));
        ASSERT_EQ(device.requests().size(), 3u);
        EXPECT_EQ(device.requests()[1].request.function(), 6);

        // the request and its reply, each one frame, under the link's name
        const auto frames = traffic.after(0, 100).frames;
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].link, fmt::format("udp 127.0.0.1:{}", device.port()));
        EXPECT_EQ(frames[0].direction, modbus::TrafficDirection::tx);
        EXPECT_EQ(frames[1].direction, modbus::TrafficDirection::rx);
        EXPECT_EQ(frames[1].note, "");
    }
}

// Whatever comes before the answer and answers nothing is shown in the traffic log and passed
// over; the answer that follows within the time limit is taken.
TEST(UdpClient, DatagramsThatAnswerNothingAreRecordedAndTheWaitGoesOn) {
    struct Case {
        std::string name;
        UdpFraming framing;
        std::function<UdpDatagram(const DeviceRequest&)> first;  // goes out before the answer
        std::string note;
    };
    const auto edited = [](UdpFraming framing, std::function<void(Bytes&)> edit) {
        return [framing, edit](const DeviceRequest& r) {
            Bytes bytes = test::udp_reply_bytes(framing, r);
            edit(bytes);
            return UdpDatagram{bytes};
        };
    };
    std::vector<Case> cases;
    for (const auto& f : ALL_FRAMINGS) {
        cases.push_back({f.name + " from another port", f.device,
                         [framing = f.device](const DeviceRequest& r) {
                             return UdpDatagram{wrong_values(framing, r), 0ms, true};
                         },
                         "dropped: from 127.0.0.1:"});
        cases.push_back(
            {f.name + " cut short", f.device, edited(f.device, [](Bytes& b) { b.resize(b.size() - 1); }), "ignored: "});
        cases.push_back({f.name + " bytes behind the frame", f.device,
                         edited(f.device, [](Bytes& b) { b.push_back(0); }), "ignored: a frame of "});
    }
    cases.push_back({"mbap other transaction", UdpFraming::mbap,
                     [](const DeviceRequest& r) {
                         DeviceRequest other = r;
                         other.transaction_id = static_cast<std::uint16_t>(r.transaction_id + 1);
                         return UdpDatagram{wrong_values(UdpFraming::mbap, other)};
                     },
                     "not an answer: reply with transaction id"});
    cases.push_back({"mbap protocol id 1", UdpFraming::mbap, edited(UdpFraming::mbap, [](Bytes& b) { b[3] = 1; }),
                     "ignored: not an MBAP header"});
    cases.push_back(
        {"rtu bad CRC", UdpFraming::rtu, edited(UdpFraming::rtu, [](Bytes& b) { b.back() ^= 1; }), "ignored: bad CRC"});
    cases.push_back({"ascii bad LRC", UdpFraming::ascii,
                     edited(UdpFraming::ascii, [](Bytes& b) { b[b.size() - 3] = b[b.size() - 3] == '0' ? '1' : '0'; }),
                     "ignored: bad LRC"});
    cases.push_back({"ascii no colon", UdpFraming::ascii, edited(UdpFraming::ascii, [](Bytes& b) { b[0] = '!'; }),
                     "ignored: reply is not an ASCII frame"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUdpDevice device(
            [&c](const DeviceRequest& r) {
                return std::vector<UdpDatagram>{c.first(r), {test::udp_reply_bytes(c.framing, r), 40ms}};
            },
            c.framing);
        modbus::TrafficLog traffic;
        const auto framing = ALL_FRAMINGS[static_cast<std::size_t>(c.framing)].client;
        EXPECT_EQ(read_holding(device.port(), framing, &traffic), EXPECTED);
        EXPECT_EQ(device.requests().size(), 1u);  // answered on the first attempt
        EXPECT_TRUE(has_note_starting(traffic, c.note)) << fmt::format("{}", fmt::join(notes(traffic), " | "));
    }
}

// A whole frame that answers from another unit breaks the protocol, as over TCP; only frames of
// another transaction are waited past when nothing else comes.
TEST(UdpClient, RepliesThatBreakTheProtocolAreModbusErrors) {
    struct Case {
        std::string name;
        UdpFraming framing;
        test::UdpReplyFunction reply;
        std::string message;
    };
    const auto from_unit_9 = [](UdpFraming framing) {
        return [framing](const DeviceRequest& r) {
            DeviceRequest other = r;
            other.unit = 9;
            return std::vector<UdpDatagram>{{test::udp_reply_bytes(framing, other)}};
        };
    };
    const std::vector<Case> cases{
        {"mbap unit 9", UdpFraming::mbap, from_unit_9(UdpFraming::mbap), "reply from unit 9 (expected 1)"},
        {"rtu unit 9", UdpFraming::rtu, from_unit_9(UdpFraming::rtu), "reply from unit 9 (expected 1)"},
        {"ascii unit 9", UdpFraming::ascii, from_unit_9(UdpFraming::ascii), "reply from unit 9 (expected 1)"},
        {"only other transactions", UdpFraming::mbap,
         [](const DeviceRequest& r) {
             DeviceRequest other = r;
             other.transaction_id = static_cast<std::uint16_t>(r.transaction_id ^ 0x8000);
             return std::vector<UdpDatagram>{{test::udp_reply_bytes(UdpFraming::mbap, other)}};
         },
         "reply with transaction id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUdpDevice device(c.reply, c.framing);
        try {
            read_holding(device.port(), ALL_FRAMINGS[static_cast<std::size_t>(c.framing)].client, nullptr, 0.5);
            ADD_FAILURE() << "no error";
        } catch (const ModbusTimeoutError& e) {
            ADD_FAILURE() << "a time-out: " << e.what();
        } catch (const ModbusError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(device.requests().size(), 2u);
    }
}

// Silence: no reply within the limit, once more after the pause, each attempt from a socket of
// its own; then the operation's "no reply".
TEST(UdpClient, SilenceIsATimeOutAfterOneRetryFromANewSocket) {
    FakeUdpDevice device([](const DeviceRequest&) { return std::vector<UdpDatagram>{}; });
    modbus::TrafficLog traffic;
    try {
        read_holding(device.port(), TcpFraming::mbap, &traffic, 0.5);
        ADD_FAILURE() << "no error";
    } catch (const ModbusTimeoutError& e) {
        EXPECT_EQ(std::string(e.what()), "Нет ответа от устройства");
    }
    const auto requests = device.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].client_port, requests[1].client_port);
    int time_outs = 0;
    for (const auto& note : notes(traffic)) time_outs += note == "no reply: time-out";
    EXPECT_EQ(time_outs, 2);
}

// The answer to the first attempt comes after its time limit, while the second attempt waits
// for its own: it goes to the first attempt's socket, which is gone, and never counts as the
// second one's answer; without transaction ids (RTU, ASCII) only the socket tells them apart.
TEST(UdpClient, ALateReplyOfTheFirstAttemptIsNotTakenByTheSecond) {
    for (const auto& f : ALL_FRAMINGS) {
        SCOPED_TRACE(f.name);
        FakeUdpDevice device(
            [framing = f.device](const DeviceRequest& r) {
                // the limit is 0.5 s and the pause 0.2 s: the second attempt waits from 0.7 s on
                if (r.number == 0) return std::vector<UdpDatagram>{{wrong_values(framing, r), 800ms}};
                return std::vector<UdpDatagram>{{test::udp_reply_bytes(framing, r), 300ms}};
            },
            f.device);
        EXPECT_EQ(read_holding(device.port(), f.client, nullptr, 0.5), EXPECTED);
        const auto requests = device.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_NE(requests[0].client_port, requests[1].client_port);
    }
}

// Over RTU and ASCII framing unit 0 is a broadcast: a write goes out once, nothing is waited for
// (the device stays silent, so a wait could only end in a time-out).
TEST(UdpClient, BroadcastIsSentOnceAndNotWaitedFor) {
    for (const auto& f : {ALL_FRAMINGS[1], ALL_FRAMINGS[2]}) {
        SCOPED_TRACE(f.name);
        FakeUdpDevice device([](const DeviceRequest&) { return std::vector<UdpDatagram>{}; }, f.device);
        const auto written = std::get<modbus::Written>(
            run_udp("write_holding_single", device.port(), f.client, {.address = 2, .value = 5}, nullptr, 0, 5.0));
        EXPECT_EQ(written.value, 5);
        for (int i = 0; i < 200 && device.requests().empty(); ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(device.requests().size(), 1u);
        EXPECT_EQ(device.requests()[0].request.unit, 0);
        EXPECT_THROW(run_udp("read_holding", device.port(), f.client, {.address = 2, .count = 1}, nullptr, 0),
                     InvalidArgumentError);
        EXPECT_EQ(device.requests().size(), 1u);
    }
}

}  // namespace
}  // namespace korvane
