// What a simulated device's generators write: each wave at known times, and values in each
// register format and word order.

#include <bit>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/sim_generators.hpp"

namespace korvane {
namespace {

using std::chrono::milliseconds;

// Checks the path from a generator's settings to register words in three stages: encode_value
// turns a number into 16-bit words, generator_value turns a wave and an instant into a number, and
// apply_generator does both and stores the words in a unit's holding table. Instants and the
// random engine are passed in by the tests, so no result depends on the clock or on an earlier
// test.
TEST(SimGenerators, ValuesInEachFormatAndWordOrder) {
    struct Case {
        double value;
        std::string format;
        bool low_word_first;
        std::vector<std::uint16_t> words;
    };
    const std::vector<Case> cases{
        {1234.4, "u16", false, {1234}},
        {70000, "u16", false, {65535}},  // held to the format's range
        {-5, "u16", false, {0}},
        {-1, "i16", false, {0xFFFF}},
        {-40000, "i16", false, {0x8000}},
        {-2, "i32", false, {0xFFFF, 0xFFFE}},
        {-2, "i32", true, {0xFFFE, 0xFFFF}},
        {0x12345678, "u32", false, {0x1234, 0x5678}},
        {1.5, "f32", false, {0x3FC0, 0x0000}},
        {1.5, "f32", true, {0x0000, 0x3FC0}},
        {1.0, "f64", false, {0x3FF0, 0, 0, 0}},
        {-1, "i64", false, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
        {1e30, "u64", false, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
        {1e30, "i64", false, {0x7FFF, 0xFFFF, 0xFFFF, 0xFFFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format + " " + std::to_string(c.value));
        // Out-of-range values saturate instead of wrapping: -40000 as i16 gives 0x8000, which is
        // -32768. Word order moves whole words and leaves the bytes inside them alone, so -2 as
        // i32 is FFFF FFFE or FFFE FFFF.
        EXPECT_EQ(encode_value(c.value, c.format, c.low_word_first), c.words);
    }
}

TEST(SimGenerators, EachWaveAtKnownTimes) {
    std::mt19937 random(1);
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    struct Case {
        SimWave wave;
        milliseconds at;
        double value;
    };
    // period 4 s between 0 and 100 (counter: 0..3, a step every 4 s)
    const std::vector<Case> cases{
        {SimWave::ramp, milliseconds(1000), 25},
        {SimWave::ramp, milliseconds(5000), 25},
        {SimWave::sine, milliseconds(0), 50},
        {SimWave::sine, milliseconds(1000), 100},
        {SimWave::sine, milliseconds(3000), 0},
        {SimWave::square, milliseconds(1000), 100},
        {SimWave::square, milliseconds(3000), 0},
        {SimWave::counter, milliseconds(0), 0},
        {SimWave::counter, milliseconds(4000 * 7 + 10), 7},
        {SimWave::counter, milliseconds(4000 * 101 + 10), 0},  // 101 steps of 0..100 wrap to 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(wave_name(c.wave)) + " at " + std::to_string(c.at.count()) + " ms");
        SimGenerator g{.wave = c.wave, .period_s = 4, .minimum = 0, .maximum = 100, .started = t0};
        // Phase is the elapsed time modulo the period: 5000 ms of a 4000 ms ramp is a quarter of
        // the second pass, hence 25 again. The tolerance absorbs floating-point rounding in the
        // sine.
        EXPECT_NEAR(generator_value(g, t0 + c.at, random), c.value, 1e-9);
    }
    SimGenerator walk{.wave = SimWave::random_walk, .minimum = -5, .maximum = 5, .started = t0};
    double low = 0, high = 0;
    for (int i = 0; i < 2000; ++i) {
        // The instant stays at t0, so the movement has to come from the calls themselves, not from
        // elapsed time.
        const double v = generator_value(walk, t0, random);
        ASSERT_GE(v, -5);
        ASSERT_LE(v, 5);
        low = std::min(low, v), high = std::max(high, v);
    }
    EXPECT_LT(low, -1);  // it walks, it does not stand still
    EXPECT_GT(high, 1);
}

TEST(SimGenerators, AFloatSineIsWrittenAsAFloat) {
    std::mt19937 random(1);
    modbus::UnitTables unit;
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    SimGenerator g{.address = 65534,
                   .wave = SimWave::sine,
                   .period_s = 4,
                   .minimum = -10,
                   .maximum = 10,
                   .format = "f32",
                   .low_word_first = true,
                   .started = t0};
    apply_generator(g, unit, t0 + milliseconds(1000), random);
    // Low word first puts the high half at the higher address, here the last register of the
    // table. 10.0f is 0x41200000, so 65535 holds 0x4120 and 65534 holds 0.
    const std::uint32_t bits = static_cast<std::uint32_t>(unit.holding[65535]) << 16 | unit.holding[65534];
    EXPECT_FLOAT_EQ(std::bit_cast<float>(bits), 10.0f);
}

}  // namespace
}  // namespace korvane
