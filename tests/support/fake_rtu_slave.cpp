#include "support/fake_rtu_slave.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include <modbus/modbus.h>

#include "modbus/framing/rtu.hpp"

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
    std::size_t replies_sent = 0;
    std::size_t extras_sent = 0;
    std::chrono::microseconds delay{0};
    Behaviour behaviour = Behaviour::normal;
    std::chrono::milliseconds pace{0};
    modbus_t* ctx = nullptr;
    modbus_mapping_t* map = nullptr;

    ~State() {
        if (map) modbus_mapping_free(map);
        if (ctx) {
            modbus_close(ctx);
            modbus_free(ctx);
        }
    }

    Behaviour current_behaviour() const {
        std::lock_guard guard(lock);
        return behaviour;
    }

    // Sleeps `span`, waking early when the device is being stopped.
    void pause(std::chrono::microseconds span) const {
        const auto until = std::chrono::steady_clock::now() + span;
        while (!stop && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::min<std::chrono::microseconds>(span, std::chrono::milliseconds(5)));
    }

    // The reply frame to `q` with the served values, from `reply_unit`, CRC appended (spoiled when asked).
    std::vector<std::uint8_t> reply_frame(const std::uint8_t* q, int reply_unit, bool spoil_crc) {
        const int function = q[1];
        const int address = (q[2] << 8) | q[3];
        const int second = (q[4] << 8) | q[5];
        std::vector<std::uint8_t> pdu{static_cast<std::uint8_t>(function)};
        {
            std::lock_guard guard(lock);
            if (function == 3 || function == 4) {
                const auto* table = function == 3 ? map->tab_registers : map->tab_input_registers;
                pdu.push_back(static_cast<std::uint8_t>(second * 2));
                for (int i = 0; i < second; ++i) {
                    const std::uint16_t v = address + i < MAPPED ? table[address + i] : 0;
                    pdu.push_back(static_cast<std::uint8_t>(v >> 8));
                    pdu.push_back(static_cast<std::uint8_t>(v & 0xFF));
                }
            } else if (function == 1 || function == 2) {
                const auto* table = function == 1 ? map->tab_bits : map->tab_input_bits;
                const int bytes = (second + 7) / 8;
                pdu.push_back(static_cast<std::uint8_t>(bytes));
                pdu.resize(pdu.size() + static_cast<std::size_t>(bytes), 0);
                for (int i = 0; i < second; ++i)
                    if (address + i < MAPPED && table[address + i]) pdu[2 + i / 8] |= static_cast<std::uint8_t>(1 << (i % 8));
            } else {
                if (function == 6 && address < MAPPED) map->tab_registers[address] = static_cast<std::uint16_t>(second);
                pdu.insert(pdu.end(), q + 2, q + 6);
            }
        }
        auto frame = framing::rtu::frame(reply_unit, pdu);
        if (spoil_crc) {
            frame[frame.size() - 2] ^= 0xFF;
            frame[frame.size() - 1] ^= 0xFF;
        }
        return frame;
    }

    void put(const std::vector<std::uint8_t>& bytes) const {
        (void)!::write(modbus_get_socket(ctx), bytes.data(), bytes.size());
    }

    // Sends the reply frame the way `how` misbehaves; false when it did not go out whole.
    bool send_reply(const std::uint8_t* query, Behaviour how) {
        switch (how) {
            case Behaviour::silent: return false;
            case Behaviour::bad_crc: put(reply_frame(query, unit, true)); return true;
            case Behaviour::other_unit: put(reply_frame(query, unit + 1, false)); return true;
            case Behaviour::double_reply:
            case Behaviour::trailing_bytes: {
                // The extra bytes are a write of their own after the reply: they reach the near
                // end after the reply frame, where only emptying the line before the next
                // request keeps them from being read as its answer.
                const auto bytes = reply_frame(query, unit, false);
                put(bytes);
                pause(current_pace());
                put(how == Behaviour::double_reply ? bytes : std::vector<std::uint8_t>{0x00, 0xFF, 0x55});
                std::lock_guard guard(lock);
                ++extras_sent;
                return true;
            }
            case Behaviour::wrong_echo: {
                auto bytes = reply_frame(query, unit, false);
                if (query[1] == 5 || query[1] == 6) {
                    std::vector<std::uint8_t> pdu(bytes.begin() + 1, bytes.end() - 2);
                    pdu[2] = static_cast<std::uint8_t>(pdu[2] + 1);  // the register after the one written
                    bytes = framing::rtu::frame(unit, pdu);
                }
                put(bytes);
                return true;
            }
            case Behaviour::trickle: {
                const auto gap = current_pace();
                for (const std::uint8_t byte : reply_frame(query, unit, false)) {
                    if (stop || current_behaviour() != Behaviour::trickle) return false;
                    put({byte});
                    pause(gap);
                }
                return true;
            }
            case Behaviour::endless_device_id:
            case Behaviour::normal: break;
        }
        return false;
    }

    std::chrono::milliseconds current_pace() const {
        std::lock_guard guard(lock);
        return pace;
    }

    // Device identification pages for ever. libmodbus cannot read an FC 43 request, so the
    // bytes are read raw: a request is unit, 2B 0E, read code, object id, CRC.
    void serve_device_id(std::vector<std::uint8_t>& pending) {
        std::uint8_t chunk[64];
        const ssize_t n = ::read(modbus_get_socket(ctx), chunk, sizeof chunk);
        if (n > 0) pending.insert(pending.end(), chunk, chunk + n);
        while (pending.size() >= 7) {
            const std::vector<std::uint8_t> request(pending.begin(), pending.begin() + 7);
            pending.erase(pending.begin(), pending.begin() + 7);
            if (request[0] != unit || request[1] != 0x2B || request[2] != 0x0E || !framing::rtu::crc_ok(request)) {
                pending.clear();  // out of step: start again with the next request
                return;
            }
            const std::uint8_t object = request[4];
            {
                std::lock_guard guard(lock);
                requests.push_back({request[0], 0x2B, object, request[3]});
            }
            pause(current_pace());
            if (stop || current_behaviour() != Behaviour::endless_device_id) return;
            const std::vector<std::uint8_t> page{0x2B, 0x0E, request[3], 0x01, 0xFF,
                                                 static_cast<std::uint8_t>(object + 1), 0x01, object, 0x01, 'x'};
            put(framing::rtu::frame(unit, page));
            std::lock_guard guard(lock);
            ++replies_sent;
        }
    }

    void serve() {
        std::uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
        std::vector<std::uint8_t> device_id_bytes;
        while (!stop) {
            pollfd p{modbus_get_socket(ctx), POLLIN, 0};
            const int ready = ::poll(&p, 1, 20);
            if (ready <= 0) continue;
            if (!(p.revents & POLLIN)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the near end is gone
                continue;
            }
            if (current_behaviour() == Behaviour::endless_device_id) {
                serve_device_id(device_id_bytes);
                continue;
            }
            device_id_bytes.clear();
            const int rc = modbus_receive(ctx, query);
            if (rc <= 0) continue;  // another unit, or garbage
            const int function = query[1];
            const int address = (query[2] << 8) | query[3];
            const int second = (query[4] << 8) | query[5];
            std::chrono::microseconds wait;
            Behaviour how;
            {
                std::lock_guard guard(lock);
                requests.push_back({query[0], function, address, second});
                wait = delay;
                how = behaviour;
            }
            if (function != USER_FUNCTION && address == SILENT) continue;
            if (wait.count() > 0) pause(wait);
            if (stop) return;
            if (function == USER_FUNCTION) {
                // libmodbus reads a function it does not know as the function code alone
                std::vector<std::uint8_t> pdu{USER_FUNCTION};
                pdu.insert(pdu.end(), USER_REPLY, USER_REPLY + std::char_traits<char>::length(USER_REPLY));
                put(framing::rtu::frame(unit, pdu));
                std::lock_guard guard(lock);
                ++replies_sent;
                continue;
            }
            bool sent = true;
            if (address > EXCEPTION_BASE && address <= EXCEPTION_BASE + 11) {
                modbus_reply_exception(ctx, query, static_cast<unsigned>(address - EXCEPTION_BASE));
            } else if (address == BAD_CRC || address == WRONG_UNIT) {
                put(reply_frame(query, address == WRONG_UNIT ? unit + 1 : unit, address == BAD_CRC));
            } else if (how != Behaviour::normal) {
                sent = send_reply(query, how);
            } else {
                std::lock_guard guard(lock);
                modbus_reply(ctx, query, rc, map);
            }
            if (sent) {
                std::lock_guard guard(lock);
                ++replies_sent;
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

void FakeRtuSlave::set_behaviour(Behaviour behaviour, std::chrono::milliseconds pace) {
    std::lock_guard guard(state_->lock);
    state_->behaviour = behaviour;
    state_->pace = pace;
}

std::size_t FakeRtuSlave::replies_sent() const {
    std::lock_guard guard(state_->lock);
    return state_->replies_sent;
}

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
