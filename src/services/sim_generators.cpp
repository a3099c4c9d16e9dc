/*
 * Works out a generator's value for a moment in time and writes it into a unit's tables.
 * apply_generator drives the path: generator_value gives a double, which becomes either one bit or
 * the 16-bit words made by encode_value. The waves follow the clock alone, except the random walk,
 * which keeps its position in the generator and moves at each call. A period above zero and a
 * minimum not above the maximum are expected.
 */
#include "services/sim_generators.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

namespace korvane {

namespace {

constexpr std::array<std::pair<SimWave, const char*>, 5> WAVES{{
    {SimWave::counter, "counter"},
    {SimWave::ramp, "ramp"},
    {SimWave::sine, "sine"},
    {SimWave::square, "square"},
    {SimWave::random_walk, "random_walk"},
}};

constexpr std::array<std::pair<const char*, std::size_t>, 8> FORMATS{{
    {"u16", 1},
    {"i16", 1},
    {"u32", 2},
    {"i32", 2},
    {"f32", 2},
    {"u64", 4},
    {"i64", 4},
    {"f64", 4},
}};

// NaN and infinities count as 0, halves round away from zero, and the result is held to the type's
// range: 70000 as u16 gives 65535.
template <class Int>
std::uint64_t integer_bits(double value) {
    const double low = static_cast<double>(std::numeric_limits<Int>::min());
    const double high = static_cast<double>(std::numeric_limits<Int>::max());
    const double held = std::clamp(std::round(std::isfinite(value) ? value : 0.0), low, high);
    // the largest 64-bit values are not exact as doubles: keep to the type's own top
    const Int n = held >= high ? std::numeric_limits<Int>::max() : static_cast<Int>(held);
    // Going through the unsigned type of the same width keeps the sign out of the upper bits: -1
    // as i16 gives 0xFFFF, not 64 set bits.
    return static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<Int>>(n));
}

}  // namespace

const char* wave_name(SimWave wave) {
    for (const auto& [w, name] : WAVES)
        if (w == wave) return name;
    return "";
}

bool wave_of(const std::string& name, SimWave& wave) {
    for (const auto& [w, text] : WAVES)
        if (name == text) {
            wave = w;
            return true;
        }
    return false;
}

std::vector<std::string> wave_names() {
    std::vector<std::string> out;
    for (const auto& [w, name] : WAVES) out.emplace_back(name);
    return out;
}

std::vector<std::string> value_format_names() {
    std::vector<std::string> out;
    for (const auto& [name, words] : FORMATS) out.emplace_back(name);
    return out;
}

std::size_t format_words(const std::string& format) {
    for (const auto& [name, words] : FORMATS)
        if (format == name) return words;
    return 0;
}

double generator_value(SimGenerator& g, std::chrono::steady_clock::time_point now, std::mt19937& random) {
    const double t = std::chrono::duration<double>(now - g.started).count();
    // How far the current period has run, from 0 up to but not including 1: at 12.5 s with a 10 s
    // period it is 0.25, where a ramp over 0 to 100 stands at 25 and a sine at 100.
    const double phase = std::fmod(t / g.period_s, 1.0);
    const double span = g.maximum - g.minimum;
    switch (g.wave) {
    case SimWave::counter: {
        // one step each period, from the minimum up to the maximum, then from the minimum again
        const double steps = std::floor(span) + 1;
        // Both ends count: 0 to 3 makes 4 steps, so the fifth period is back at 0.
        return g.minimum + std::fmod(std::floor(t / g.period_s), steps);
    }
    case SimWave::ramp: return g.minimum + span * phase;
    case SimWave::sine: return g.minimum + span * (0.5 + 0.5 * std::sin(2 * std::numbers::pi * phase));
    case SimWave::square: return phase < 0.5 ? g.maximum : g.minimum;
    case SimWave::random_walk: {
        // a step of up to a tenth of the range each time it is read, kept inside the range
        const double step = std::uniform_real_distribution<double>(-0.1, 0.1)(random) * span;
        // The walk starts from 0 by default, so with a range of 50 to 100 the first read is pulled
        // up to 50.
        g.walked = std::clamp(g.walked + step, g.minimum, g.maximum);
        return g.walked;
    }
    }
    return g.minimum;
}

std::vector<std::uint16_t> encode_value(double value, const std::string& format, bool low_word_first) {
    std::uint64_t bits = 0;
    if (format == "u16")
        bits = integer_bits<std::uint16_t>(value);
    else if (format == "i16")
        bits = integer_bits<std::int16_t>(value);
    else if (format == "u32")
        bits = integer_bits<std::uint32_t>(value);
    else if (format == "i32")
        bits = integer_bits<std::int32_t>(value);
    else if (format == "u64")
        bits = integer_bits<std::uint64_t>(value);
    else if (format == "i64")
        bits = integer_bits<std::int64_t>(value);
    else if (format == "f32")
        bits = std::bit_cast<std::uint32_t>(static_cast<float>(value));
    else if (format == "f64")
        bits = std::bit_cast<std::uint64_t>(value);
    // An unknown format has 0 words and no bits set; it comes out as a single zero register.
    const std::size_t words = std::max<std::size_t>(format_words(format), 1);
    std::vector<std::uint16_t> out(words);
    for (std::size_t i = 0; i < words; ++i)  // high word first
        out[i] = static_cast<std::uint16_t>(bits >> (16 * (words - 1 - i)));
    // Only the order of the words turns, not the bytes inside them: 65538 as u32 is {1, 2} and
    // becomes {2, 1}.
    if (low_word_first) std::reverse(out.begin(), out.end());
    return out;
}

void apply_generator(SimGenerator& g, modbus::UnitTables& unit, std::chrono::steady_clock::time_point now,
                     std::mt19937& random) {
    const double value = generator_value(g, now, random);
    if (g.table == modbus::Table::coils || g.table == modbus::Table::discrete) {
        auto& bits = g.table == modbus::Table::coils ? unit.coils : unit.discrete;
        bits[g.address] = value > (g.minimum + g.maximum) / 2;
        return;
    }
    auto& registers = g.table == modbus::Table::holding ? unit.holding : unit.input;
    const auto words = encode_value(value, g.format, g.low_word_first);
    // Words that would pass the end of the table are dropped: a four-word value at the last
    // register writes only its first word.
    for (std::size_t i = 0; i < words.size() && g.address + i < registers.size(); ++i)
        registers[g.address + i] = words[i];
}

}  // namespace korvane
