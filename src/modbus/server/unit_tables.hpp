#pragma once
// What one simulated unit holds: its four tables and its identification objects. Each table
// has a size; an address at or past it is outside the table (the device answers exception 2).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "modbus/operations.hpp"

namespace korvane::modbus {

inline constexpr std::size_t TABLE_ADDRESSES = 65536;

enum class Table { coils, discrete, holding, input };

struct UnitTables {
    std::vector<bool> coils = std::vector<bool>(TABLE_ADDRESSES);
    std::vector<bool> discrete = std::vector<bool>(TABLE_ADDRESSES);
    std::vector<std::uint16_t> holding = std::vector<std::uint16_t>(TABLE_ADDRESSES);
    std::vector<std::uint16_t> input = std::vector<std::uint16_t>(TABLE_ADDRESSES);
    std::vector<DeviceObject> identification{};  // answered by function 43/14, by id
    std::uint8_t server_id = 0;                  // report server id: the id byte
};

// How many addresses the table holds.
std::size_t table_size(const UnitTables& unit, Table table);

// The name of a table as routes and records spell it, and back; false for an unknown name.
const char* table_name(Table table);
bool table_of(const std::string& name, Table& table);

}  // namespace korvane::modbus
