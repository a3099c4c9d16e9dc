// A simulated device on a serial port of its own, as a slave on a bus: the port opened the way
// Korvane's client opens one (exclusively held), requests read on the event loop and framed
// by RTU or ASCII, each answered after the line's silence. A request ends by its function
// code and byte count (RTU) or by its CR LF (ASCII); bytes that make no request, and the
// start of one that never completes before the line falls silent, are dropped.

#include <array>
#include <chrono>
#include <exception>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include "modbus/framing/ascii.hpp"
#include "modbus/rtu/serial_line.hpp"
#include "services/sim_device.hpp"

namespace korvane::sim {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// ASCII allows up to a second between the characters of a frame.
constexpr std::chrono::seconds ASCII_SILENCE{1};
// What waits for the rest of a request at most: more is never a request.
constexpr std::size_t MOST_PENDING = 2 * framing::ascii::MAX_FRAME;

struct SerialLink {
    asio::serial_port& port;
    static constexpr bool stream = true;
    std::chrono::microseconds gap{};  // the silence that must come before a reply
    asio::any_io_executor executor() const { return port.get_executor(); }
    asio::awaitable<boost::system::error_code> write(std::span<const std::uint8_t> bytes) {
        boost::system::error_code ec;
        co_await asio::async_write(port, asio::buffer(bytes.data(), bytes.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }
};

// Takes the requests at the start of `pending` and answers them; at `quiet` (the line fell
// silent), what is left of an unfinished request is dropped.
asio::awaitable<void> take_requests(SimDevices::Device& device, SimDevices::Serving& serving, SerialLink& link,
                                    std::vector<std::uint8_t>& pending, bool quiet) {
    while (!pending.empty() && !serving.closed) {
        const auto decoded = decode_request(device.framing(), pending, quiet);
        if (decoded.verdict == framing::Verdict::need_more) {
            if (quiet) {
                device.record(0, modbus::TrafficDirection::rx, pending, "unfinished request: dropped at silence");
                pending.clear();
            }
            co_return;
        }
        const bool frame = decoded.verdict == framing::Verdict::frame;
        const auto size = decoded.size > 0 ? std::min(decoded.size, pending.size()) : pending.size();
        device.record(frame ? decoded.frame.unit : 0, modbus::TrafficDirection::rx, std::span(pending).first(size),
                      frame ? "" : "no request frame: dropped");
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
        if (frame) co_await answer(device, serving, link, decoded.frame);
    }
}

asio::awaitable<void> serve_serial(std::shared_ptr<SimDevices::Device> device,
                                   std::shared_ptr<SimDevices::Serving> serving) {
    auto& port = *serving->serial;
    const auto gap = rtu::frame_gap(device->info.settings.line);
    const std::chrono::steady_clock::duration silence =
        device->framing() == "ascii" ? std::chrono::steady_clock::duration(ASCII_SILENCE) : gap;
    SerialLink link{port, gap};
    asio::steady_timer timer(device->executor);
    std::vector<std::uint8_t> pending;
    std::array<std::uint8_t, 512> chunk{};
    while (!serving->closed) {
        boost::system::error_code ec;
        std::size_t n = 0;
        bool quiet = false;
        if (pending.empty()) {
            std::tie(ec, n) = co_await port.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        } else {
            timer.expires_after(silence);
            auto first = co_await (port.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable)) ||
                                   timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (first.index() == 0)
                std::tie(ec, n) = std::get<0>(first);
            else
                quiet = true;
        }
        if (serving->closed) break;
        if (ec) {
            // The port went away (an adapter unplugged): the device stops and says why.
            device->record(0, modbus::TrafficDirection::event, {}, "port failed: " + ec.message());
            device->info.running = false;
            device->info.error = ec.message();
            serving->close();
            if (device->serving == serving) device->serving.reset();
            break;
        }
        pending.insert(pending.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        co_await take_requests(*device, *serving, link, pending, quiet);
        if (pending.size() > MOST_PENDING) {
            device->record(0, modbus::TrafficDirection::rx, pending, "no request frame: dropped");
            pending.clear();
        }
    }
}

}  // namespace

std::optional<std::string> open_serial(const std::shared_ptr<SimDevices::Device>& device,
                                       const std::shared_ptr<SimDevices::Serving>& serving) {
    try {
        auto opened = rtu::open_serial_port(device->info.settings.line);
        serving->serial.emplace(device->executor);
        boost::system::error_code ec;
        serving->serial->assign(opened.handle, ec);
        if (ec) {
            opened.restore(opened.handle);
            rtu::close_serial_handle(opened.handle);
            return ec.message();
        }
        serving->restore_port = std::move(opened.restore);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    asio::co_spawn(device->executor, serve_serial(device, serving), asio::detached);
    return std::nullopt;
}

}  // namespace korvane::sim
