#pragma once
// Values a simulated device makes by itself: a counter, a ramp, a sine, a square wave or a
// random walk between a minimum and a maximum, written into a unit's table in a row format
// (u16 ... f64, the words high first or low first), so a float32 sine reads as one.
// They are worked out when the tables are read (a request, the table route), from the time
// since the generator started: nothing runs while nobody looks.

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "modbus/server/unit_tables.hpp"

namespace korvane {

enum class SimWave { counter, ramp, sine, square, random_walk };

const char* wave_name(SimWave wave);
bool wave_of(const std::string& name, SimWave& wave);
std::vector<std::string> wave_names();
// The formats a generator writes in: "u16", "i16", "u32", "i32", "f32", "u64", "i64", "f64".
std::vector<std::string> value_format_names();
// Registers a format takes; 0 for an unknown one.
std::size_t format_words(const std::string& format);

struct SimGenerator {
    std::int64_t id{};
    std::uint8_t unit{};
    modbus::Table table = modbus::Table::holding;
    std::uint16_t address{};
    SimWave wave = SimWave::sine;
    double period_s = 10.0;
    double minimum = 0.0;
    double maximum = 100.0;
    std::string format = "u16";
    bool low_word_first = false;
    std::chrono::steady_clock::time_point started{};
    double walked = 0.0;  // random walk: where it is now
};

// The generator's value `now`.
double generator_value(SimGenerator& generator, std::chrono::steady_clock::time_point now, std::mt19937& random);

// `value` in `format` as registers, high word first unless `low_word_first`; integers rounded
// and held to the format's range.
std::vector<std::uint16_t> encode_value(double value, const std::string& format, bool low_word_first);

// Writes the generator's value now into `unit` (bit tables: on above the middle of the range).
void apply_generator(SimGenerator& generator, modbus::UnitTables& unit, std::chrono::steady_clock::time_point now,
                     std::mt19937& random);

}  // namespace korvane
