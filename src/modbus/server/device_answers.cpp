/*
 * Plays a Modbus device on in-memory tables: answer_request picks a handler by the function code,
 * and the handler parses the request, checks it and builds the reply PDU. The write handlers
 * finish their checks before they touch a table, so a request refused with an exception leaves the
 * unit unchanged. The tables belong to the caller and are the only state; nothing here locks them.
 * The functions at the end map the table kinds to their sizes and names, and names back to kinds.
 */
#include "modbus/server/device_answers.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace korvane::modbus {

namespace {

// With these limits the data length fits the reply's single count byte: 2000 bits and 125
// registers both come to 250 bytes.
constexpr std::size_t MAX_READ_BITS = 2000;
constexpr std::size_t MAX_READ_REGISTERS = 125;
constexpr std::uint8_t READ_DEVICE_ID = 0x0E;

std::uint16_t word_at(std::span<const std::uint8_t> pdu, std::size_t at) {
    // Words travel high byte first: 0x01 0x2C reads as 300. There is no bounds check, so callers
    // test the request's length before they come here.
    return static_cast<std::uint16_t>(pdu[at] << 8 | pdu[at + 1]);
}

void put_word(Pdu& pdu, std::uint16_t value) {
    pdu.push_back(static_cast<std::uint8_t>(value >> 8));
    pdu.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

Pdu exception(std::uint8_t function, std::uint8_t code) {
    // The high bit marks the reply as an exception: function 3 with code 2 gives 0x83 0x02.
    return Pdu{static_cast<std::uint8_t>(function | 0x80), code};
}

bool inside(std::size_t address, std::size_t count, std::size_t size) {
    // Compares by subtraction, which cannot wrap because address < size is tested first. With 100
    // entries, address 98 takes a count of 2 but not of 3, and an empty table refuses every
    // address.
    return address < size && count <= size - address;
}

// The request's own bytes, echoed: single writes, mask write, diagnostics echo.
Pdu echo(std::span<const std::uint8_t> request) { return Pdu(request.begin(), request.end()); }

Pdu read_bits(const std::vector<bool>& table, std::span<const std::uint8_t> request) {
    const std::uint8_t function = request[0];
    if (request.size() != 5) return exception(function, ILLEGAL_VALUE);
    const std::size_t address = word_at(request, 1), count = word_at(request, 3);
    // The count is judged before the addresses, so a request wrong in both gets ILLEGAL_VALUE.
    if (count < 1 || count > MAX_READ_BITS) return exception(function, ILLEGAL_VALUE);
    if (!inside(address, count, table.size())) return exception(function, ILLEGAL_ADDRESS);
    // Bits are rounded up to whole bytes: 10 bits need 2. The resize fills those bytes with zeros,
    // so the loop only has to set the bits that are on and the padding of the last byte stays 0.
    Pdu reply{function, static_cast<std::uint8_t>((count + 7) / 8)};
    reply.resize(2 + reply[1]);
    // The lowest address goes into the lowest bit of the first data byte: entry 9 of the range
    // lands in reply[3], bit 1.
    for (std::size_t i = 0; i < count; ++i)
        if (table[address + i]) reply[2 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    return reply;
}

// Shared by read_registers and read_write. It checks nothing itself: the caller must have limited
// the count, so that twice its value fits the count byte, and the range to the table.
Pdu registers_reply(std::uint8_t function, const std::vector<std::uint16_t>& table, std::size_t address,
                    std::size_t count) {
    Pdu reply{function, static_cast<std::uint8_t>(2 * count)};
    for (std::size_t i = 0; i < count; ++i) put_word(reply, table[address + i]);
    return reply;
}

Pdu read_registers(const std::vector<std::uint16_t>& table, std::span<const std::uint8_t> request) {
    const std::uint8_t function = request[0];
    if (request.size() != 5) return exception(function, ILLEGAL_VALUE);
    const std::size_t address = word_at(request, 1), count = word_at(request, 3);
    if (count < 1 || count > MAX_READ_REGISTERS) return exception(function, ILLEGAL_VALUE);
    if (!inside(address, count, table.size())) return exception(function, ILLEGAL_ADDRESS);
    return registers_reply(function, table, address, count);
}

Pdu write_coil(UnitTables& unit, std::span<const std::uint8_t> request) {
    if (request.size() != 5) return exception(request[0], ILLEGAL_VALUE);
    const std::size_t address = word_at(request, 1);
    const std::uint16_t value = word_at(request, 3);
    // Only two words are valid for a coil, 0xFF00 for on and 0x0000 for off; any other value,
    // 0x0001 included, is refused.
    if (value != 0x0000 && value != 0xFF00) return exception(request[0], ILLEGAL_VALUE);
    if (address >= unit.coils.size()) return exception(request[0], ILLEGAL_ADDRESS);
    unit.coils[address] = value == 0xFF00;
    return echo(request);
}

Pdu write_register(UnitTables& unit, std::span<const std::uint8_t> request) {
    if (request.size() != 5) return exception(request[0], ILLEGAL_VALUE);
    const std::size_t address = word_at(request, 1);
    if (address >= unit.holding.size()) return exception(request[0], ILLEGAL_ADDRESS);
    unit.holding[address] = word_at(request, 3);
    return echo(request);
}

Pdu write_coils(UnitTables& unit, std::span<const std::uint8_t> request) {
    const std::uint8_t function = request[0];
    if (request.size() < 6) return exception(function, ILLEGAL_VALUE);
    const std::size_t address = word_at(request, 1), count = word_at(request, 3), bytes = request[5];
    // The coil count, the byte count and the real length must all agree: 10 coils need a byte
    // count of 2 and a request of 8 bytes. This keeps the loop below within the request.
    if (count < 1 || count > MAX_WRITE_COILS || bytes != (count + 7) / 8 || request.size() != 6 + bytes)
        return exception(function, ILLEGAL_VALUE);
    if (!inside(address, count, unit.coils.size())) return exception(function, ILLEGAL_ADDRESS);
    // Unpacks in the order read_bits packs, lowest bit first. Spare bits in the last byte are
    // ignored.
    for (std::size_t i = 0; i < count; ++i) unit.coils[address + i] = (request[6 + i / 8] >> (i % 8)) & 1;
    // The reply is the request's head without its data: function, address and count.
    return Pdu(request.begin(), request.begin() + 5);
}

Pdu write_registers(UnitTables& unit, std::span<const std::uint8_t> request) {
    const std::uint8_t function = request[0];
    if (request.size() < 6) return exception(function, ILLEGAL_VALUE);
    const std::size_t address = word_at(request, 1), count = word_at(request, 3), bytes = request[5];
    // Two bytes per register: 3 registers need a byte count of 6 and a request of 12 bytes.
    if (count < 1 || count > MAX_WRITE_REGISTERS || bytes != 2 * count || request.size() != 6 + bytes)
        return exception(function, ILLEGAL_VALUE);
    if (!inside(address, count, unit.holding.size())) return exception(function, ILLEGAL_ADDRESS);
    for (std::size_t i = 0; i < count; ++i) unit.holding[address + i] = word_at(request, 6 + 2 * i);
    return Pdu(request.begin(), request.begin() + 5);
}

Pdu mask_write(UnitTables& unit, std::span<const std::uint8_t> request) {
    if (request.size() != 7) return exception(request[0], ILLEGAL_VALUE);
    const std::size_t address = word_at(request, 1);
    if (address >= unit.holding.size()) return exception(request[0], ILLEGAL_ADDRESS);
    const std::uint16_t and_mask = word_at(request, 3), or_mask = word_at(request, 5);
    auto& value = unit.holding[address];
    // Bits set in and_mask keep their old value, the others come from or_mask. With value 0x00AB,
    // and_mask 0x00F0 and or_mask 0x0005 the result is 0x00A5.
    value = static_cast<std::uint16_t>((value & and_mask) | (or_mask & ~and_mask));
    return echo(request);
}

// The write goes first, then the read, so a read of the registers written sees the new values.
Pdu read_write(UnitTables& unit, std::span<const std::uint8_t> request) {
    const std::uint8_t function = request[0];
    if (request.size() < 10) return exception(function, ILLEGAL_VALUE);
    const std::size_t read_address = word_at(request, 1), read_count = word_at(request, 3);
    const std::size_t write_address = word_at(request, 5), write_count = word_at(request, 7), bytes = request[9];
    // The byte count covers only the registers to write, whose data starts at byte 10; writing 2
    // registers takes a request of 14 bytes.
    if (read_count < 1 || read_count > MAX_READ_WRITE_READ || write_count < 1 || write_count > MAX_READ_WRITE_WRITE ||
        bytes != 2 * write_count || request.size() != 10 + bytes)
        return exception(function, ILLEGAL_VALUE);
    // Both ranges are checked before the write, so a bad read range cannot leave a write half of
    // the request done.
    if (!inside(read_address, read_count, unit.holding.size()) ||
        !inside(write_address, write_count, unit.holding.size()))
        return exception(function, ILLEGAL_ADDRESS);
    for (std::size_t i = 0; i < write_count; ++i) unit.holding[write_address + i] = word_at(request, 10 + 2 * i);
    return registers_reply(function, unit.holding, read_address, read_count);
}

Pdu diagnostics(std::span<const std::uint8_t> request) {
    // The function code and the two-byte sub-function are the minimum; data after them may be
    // absent and is echoed as it came.
    if (request.size() < 3) return exception(request[0], ILLEGAL_VALUE);
    if (word_at(request, 1) != 0) return exception(request[0], ILLEGAL_FUNCTION);  // return query data only
    return echo(request);
}

Pdu report_server_id(const UnitTables& unit, std::span<const std::uint8_t> request) {
    if (request.size() != 1) return exception(request[0], ILLEGAL_VALUE);
    static constexpr std::string_view ADDITIONAL = "Korvane simulator";
    // The count byte covers what follows it: the server id, the 0xFF and the text. With 17
    // characters of text it is 19.
    Pdu reply{request[0], static_cast<std::uint8_t>(2 + ADDITIONAL.size()), unit.server_id, 0xFF};
    reply.insert(reply.end(), ADDITIONAL.begin(), ADDITIONAL.end());
    return reply;
}

// Read device identification: codes 1..3 stream the objects of their category from the one
// asked (an id the unit does not have starts again at the first), as many as one PDU carries,
// saying where to go on; code 4 gives one object, an unknown id is exception 2.
Pdu device_identification(const UnitTables& unit, std::span<const std::uint8_t> request) {
    const std::uint8_t function = request[0];
    if (request.size() != 4 || request[1] != READ_DEVICE_ID) return exception(function, ILLEGAL_FUNCTION);
    const std::uint8_t code = request[2], asked = request[3];
    if (code < 1 || code > 4) return exception(function, ILLEGAL_VALUE);
    const auto& objects = unit.identification;
    const auto by_id = [&](std::uint8_t id) {
        return std::find_if(objects.begin(), objects.end(), [id](const DeviceObject& o) { return o.id == id; });
    };
    // The last three bytes are filled in later: byte 4 tells whether more follows, byte 5 the id
    // to ask for next, byte 6 the number of objects, which append counts up.
    Pdu reply{function, READ_DEVICE_ID, code, 0x83, 0x00, 0x00, 0x00};
    const auto append = [&](const DeviceObject& object) {
        // The length is sent in one byte, so a longer value is cut to 255 bytes.
        const std::size_t size = std::min<std::size_t>(object.value.size(), 0xFF);
        // Tested before anything is added, so a refused object leaves the reply and its object
        // count as they were.
        if (reply.size() + 2 + size > MAX_PDU_SIZE) return false;
        reply.push_back(object.id);
        reply.push_back(static_cast<std::uint8_t>(size));
        reply.insert(reply.end(), object.value.begin(), object.value.begin() + static_cast<std::ptrdiff_t>(size));
        ++reply[6];
        return true;
    };
    if (code == 4) {
        const auto found = by_id(asked);
        if (found == objects.end()) return exception(function, ILLEGAL_ADDRESS);
        append(*found);
        return reply;
    }
    // The highest id in each category: code 1 stops at 0x02, code 2 at 0x7F, and code 3 takes
    // every id.
    const std::uint8_t last = code == 1 ? 0x02 : code == 2 ? 0x7F : 0xFF;
    auto from = by_id(asked);
    // An id above the category also starts again at the first object: code 1 asking for 0x10 does
    // so even if the unit has that object.
    if (from == objects.end() || asked > last) from = objects.begin();
    for (auto it = from; it != objects.end(); ++it) {
        // Skips instead of stopping, so an object of the category is still found when a higher id
        // stands before it in the list. Objects are sent in list order.
        if (it->id > last) continue;
        if (!append(*it)) {
            reply[4] = 0xFF;  // more follow, from this one
            reply[5] = it->id;
            break;
        }
    }
    return reply;
}

}  // namespace

Pdu answer_request(UnitTables& unit, std::span<const std::uint8_t> request) {
    // The handlers read request[0] without a check of their own and rely on this line.
    if (request.empty()) return {};
    switch (request[0]) {
    case 1: return read_bits(unit.coils, request);
    case 2: return read_bits(unit.discrete, request);
    case 3: return read_registers(unit.holding, request);
    case 4: return read_registers(unit.input, request);
    case 5: return write_coil(unit, request);
    case 6: return write_register(unit, request);
    // The status byte is fixed at 0, and the request must be the function code alone.
    case 7: return request.size() == 1 ? Pdu{7, 0x00} : exception(7, ILLEGAL_VALUE);
    case 8: return diagnostics(request);
    case 15: return write_coils(unit, request);
    case 16: return write_registers(unit, request);
    case 17: return report_server_id(unit, request);
    case 22: return mask_write(unit, request);
    case 23: return read_write(unit, request);
    case 43: return device_identification(unit, request);
    default: return exception(request[0], ILLEGAL_FUNCTION);
    }
}

std::size_t table_size(const UnitTables& unit, Table table) {
    switch (table) {
    case Table::coils: return unit.coils.size();
    case Table::discrete: return unit.discrete.size();
    case Table::holding: return unit.holding.size();
    case Table::input: return unit.input.size();
    }
    // Reached only by a value that is none of the four enumerators.
    return 0;
}

const char* table_name(Table table) {
    switch (table) {
    case Table::coils: return "coils";
    case Table::discrete: return "discrete";
    case Table::holding: return "holding";
    case Table::input: return "input";
    }
    return "";
}

// Looks the name up through table_name, so both directions use the same spellings. The match is
// exact, case included, and table keeps its value when false is returned.
bool table_of(const std::string& name, Table& table) {
    for (const Table t : {Table::coils, Table::discrete, Table::holding, Table::input})
        if (name == table_name(t)) {
            table = t;
            return true;
        }
    return false;
}

}  // namespace korvane::modbus
