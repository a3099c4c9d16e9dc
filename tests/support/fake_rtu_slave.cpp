#include "support/fake_rtu_slave.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include <boost/crc.hpp>
#include <modbus/modbus.h>

namespace korvane::test {

namespace {
constexpr int MAPPED = 10000;
}

struct FakeRtuSlave::State {
    std::string device;
    int unit = 1;
    std::atomic<bool> stop{false};
    mutable std::mutex lock;
    std::vector<Request> requests;
    std::chrono::microseconds delay{0};
    modbus_t* ctx = nullptr;
    modbus_mapping_t* map = nullptr;

    ~State() {
        if (map) modbus_mapping_free(map);
        if (ctx) {
            modbus_close(ctx);
            modbus_free(ctx);
        }
    }

    // A raw reply frame to `query`, CRC appended (spoiled when asked).
    std::vector<std::uint8_t> handmade_reply(const std::uint8_t* q, int reply_unit, bool spoil_crc) const {
        const int function = q[1];
        const int second = (q[4] << 8) | q[5];
        std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(reply_unit), static_cast<std::uint8_t>(function)};
        if (function == 3 || function == 4) {
            frame.push_back(static_cast<std::uint8_t>(second * 2));
            frame.insert(frame.end(), static_cast<std::size_t>(second * 2), 0);
        } else if (function == 1 || function == 2) {
            const int bytes = (second + 7) / 8;
            frame.push_back(static_cast<std::uint8_t>(bytes));
            frame.insert(frame.end(), static_cast<std::size_t>(bytes), 0);
        } else {
            frame.insert(frame.end(), q + 2, q + 6);
        }
        boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true> crc;
        crc.process_bytes(frame.data(), frame.size());
        std::uint16_t sum = crc.checksum();
        if (spoil_crc) sum = static_cast<std::uint16_t>(~sum);
        frame.push_back(static_cast<std::uint8_t>(sum & 0xFF));  // low byte first on the line
        frame.push_back(static_cast<std::uint8_t>(sum >> 8));
        return frame;
    }

    void serve() {
        std::uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
        while (!stop) {
            pollfd p{modbus_get_socket(ctx), POLLIN, 0};
            const int ready = ::poll(&p, 1, 20);
            if (ready <= 0) continue;
            if (!(p.revents & POLLIN)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the near end is gone
                continue;
            }
            const int rc = modbus_receive(ctx, query);
            if (rc <= 0) continue;  // another unit, or garbage
            const int function = query[1];
            const int address = (query[2] << 8) | query[3];
            const int second = (query[4] << 8) | query[5];
            std::chrono::microseconds wait;
            {
                std::lock_guard guard(lock);
                requests.push_back({query[0], function, address, second});
                wait = delay;
            }
            if (address == SILENT) continue;
            if (wait.count() > 0) std::this_thread::sleep_for(wait);
            if (address > EXCEPTION_BASE && address <= EXCEPTION_BASE + 11) {
                modbus_reply_exception(ctx, query, static_cast<unsigned>(address - EXCEPTION_BASE));
            } else if (address == BAD_CRC || address == WRONG_UNIT) {
                const auto frame = handmade_reply(query, address == WRONG_UNIT ? unit + 1 : unit, address == BAD_CRC);
                (void)!::write(modbus_get_socket(ctx), frame.data(), frame.size());
            } else {
                std::lock_guard guard(lock);
                modbus_reply(ctx, query, rc, map);
            }
        }
    }
};

FakeRtuSlave::FakeRtuSlave(std::string device, int unit) : state_(std::make_shared<State>()) {
    state_->device = std::move(device);
    state_->unit = unit;
    state_->ctx = modbus_new_rtu(state_->device.c_str(), 9600, 'N', 8, 1);
    if (!state_->ctx) throw std::runtime_error("modbus_new_rtu failed for the fake device");
    modbus_set_slave(state_->ctx, unit);
    if (modbus_connect(state_->ctx) == -1)
        throw std::runtime_error(std::string("fake device cannot open its end: ") + modbus_strerror(errno));
    state_->map = modbus_mapping_new(MAPPED, MAPPED, MAPPED, MAPPED);
    if (!state_->map) throw std::runtime_error("modbus_mapping_new failed");
    for (int a = 0; a < MAPPED; ++a) {
        state_->map->tab_registers[a] = holding_value(a);
        state_->map->tab_input_registers[a] = input_value(a);
        state_->map->tab_bits[a] = coil_value(a) ? 1 : 0;
        state_->map->tab_input_bits[a] = discrete_value(a) ? 1 : 0;
    }
    thread_ = std::thread([state = state_] { state->serve(); });
}

FakeRtuSlave::~FakeRtuSlave() {
    state_->stop = true;
    if (thread_.joinable()) thread_.join();
}

void FakeRtuSlave::set_reply_delay(std::chrono::microseconds delay) {
    std::lock_guard guard(state_->lock);
    state_->delay = delay;
}

std::vector<FakeRtuSlave::Request> FakeRtuSlave::requests() const {
    std::lock_guard guard(state_->lock);
    return state_->requests;
}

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
    return state_->map->tab_registers[address];
}

}  // namespace korvane::test
