/*
 * Decodes register and bit samples into the text and number of each row. job_rows lays out a job's
 * read once, giving each row its format and its offset into a sample; row_value then cuts that
 * row's registers out of a sample and passes them to decode_value. There the raw value is decoded
 * by format, then scaled when the row has a factor or offset. row_width is what ties these steps
 * together: layout and decoding must agree on how many registers a format spans.
 */
#include "engine/row_decoding.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace korvane::engine {

namespace {

bool words_reversed(const std::string& order) { return order == "CDAB" || order == "DCBA"; }
bool bytes_swapped(const std::string& order) { return order == "BADC" || order == "DCBA"; }

// Bytes of the value, most significant first, from its registers in address order.
std::vector<std::uint8_t> value_bytes(std::span<const std::uint16_t> registers, const std::string& order) {
    std::vector<std::uint8_t> out(registers.size() * 2);
    for (std::size_t i = 0; i < registers.size(); ++i) {
        // Words and bytes are reordered independently, for any number of registers. With CDAB the
        // registers 0x0000, 0x3F80 are read last first and give 3F 80 00 00, which is 1.0 as f32.
        const std::uint16_t r = registers[words_reversed(order) ? registers.size() - 1 - i : i];
        const auto hi = static_cast<std::uint8_t>(r >> 8);
        const auto lo = static_cast<std::uint8_t>(r & 0xFF);
        out[2 * i] = bytes_swapped(order) ? lo : hi;
        out[2 * i + 1] = bytes_swapped(order) ? hi : lo;
    }
    return out;
}

std::uint64_t big_endian(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t v = 0;
    // Holds the last eight bytes at most; the widest numeric format, four registers, fills it
    // exactly.
    for (auto b : bytes) v = (v << 8) | b;
    return v;
}

std::string hex16(std::uint16_t v) {
    std::array<char, 8> buf{};
    std::snprintf(buf.data(), buf.size(), "0x%04X", v);
    return buf.data();
}

// Sixteen bits in groups of four, most significant first: "0001 0010 0011 0100".
std::string bin16(std::uint16_t v) {
    std::string s;
    for (int b = 15; b >= 0; --b) {
        s += (v >> b) & 1 ? '1' : '0';
        if (b % 4 == 0 && b) s += ' ';
    }
    return s;
}

// Numbers of the bits that are set, lowest first: "0 3 15"; "–" when none.
std::string set_bits(std::uint16_t v) {
    std::string s;
    for (int b = 0; b < 16; ++b)
        if (v & (1u << b)) s += (s.empty() ? "" : " ") + std::to_string(b);
    return s.empty() ? "\u2013" : s;
}

// Printable ASCII as is, other bytes as \xNN; NULs at the end are padding and dropped.
std::string ascii_text(const std::vector<std::uint8_t>& bytes) {
    // Trailing NULs alone are dropped; one between other characters is shown as \x00.
    std::size_t end = bytes.size();
    while (end > 0 && bytes[end - 1] == 0) --end;
    std::string s;
    for (std::size_t i = 0; i < end; ++i) {
        const auto b = bytes[i];
        if (b >= 0x20 && b < 0x7F) {
            s += static_cast<char>(b);
        } else {
            std::array<char, 8> buf{};
            std::snprintf(buf.data(), buf.size(), "\\x%02X", b);
            s += buf.data();
        }
    }
    return s;
}

// NaN and infinities by name, as the client writes floats; others shortest exact.
template <class Float>
std::string float_text(Float f) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
    // Zero is settled here because js_number_text writes negative zero as "0" and the sign would
    // be lost.
    if (f == 0) return std::signbit(f) ? "-0" : "0";
    std::array<char, 64> buf{};
    // Digits are made from the Float type itself, not from a widened double: the f32 nearest 0.1
    // gives "0.1", not 0.10000000149011612.
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::scientific);
    // The shortest digits of the float read back as a double give the same digits again.
    return js_number_text(std::strtod(std::string(buf.data(), end).c_str(), nullptr));
}

DecodedValue number(double v, std::string text) { return {std::move(text), v}; }

bool scalable(const std::string& format) {
    // Formats missing here, such as hex, bits and ascii, ignore factor and offset, and so does a
    // format name that is unknown and shown as u16.
    static const std::array<std::string_view, 9> formats{"u16", "s16", "i16", "i32", "u32", "f32", "i64", "u64", "f64"};
    return std::find(formats.begin(), formats.end(), format) != formats.end();
}

// Twelve significant digits, as the client rounds: 0.1 × 3 is 0.3, not 0.30000000000000004.
double twelve_digits(double v) {
    std::array<char, 64> buf{};
    // One digit before the point and eleven after it make the twelve.
    std::snprintf(buf.data(), buf.size(), "%.11e", v);
    return std::strtod(buf.data(), nullptr);
}

DecodedValue decode_raw(std::span<const std::uint16_t> registers, const RowFormat& row) {
    // An empty span reads as zero for the single-register formats instead of reaching past its
    // end.
    const std::uint16_t r0 = registers.empty() ? 0 : registers[0];
    const std::string& f = row.format;
    if (f == "s16" || f == "i16") {
        // The same sixteen bits read as two's complement: 0xFFFE becomes -2.
        const auto v = static_cast<std::int16_t>(r0);
        return number(v, std::to_string(v));
    }
    if (f == "hex") return number(r0, hex16(r0));
    if (f == "bin") return number(r0, bin16(r0));
    if (f == "bits") return number(r0, set_bits(r0));
    if (f == "ascii") return {ascii_text(value_bytes(registers, row.order)), std::nullopt};
    const std::uint64_t raw = big_endian(value_bytes(registers, row.order));
    if (f == "i32") {
        const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
        return number(v, std::to_string(v));
    }
    if (f == "u32") return number(static_cast<double>(raw), std::to_string(raw));
    if (f == "f32") {
        const auto v = std::bit_cast<float>(static_cast<std::uint32_t>(raw));
        // A value that is not finite keeps its text but has no number, which also keeps it out of
        // the scaling in decode_value.
        return {float_text(v), std::isfinite(v) ? std::optional<double>(v) : std::nullopt};
    }
    if (f == "i64") {
        const auto v = static_cast<std::int64_t>(raw);
        // The text is exact, while the number is a double and may be rounded beyond 2^53.
        return number(static_cast<double>(v), std::to_string(v));
    }
    if (f == "u64") return number(static_cast<double>(raw), std::to_string(raw));
    if (f == "f64") {
        const auto v = std::bit_cast<double>(raw);
        return {float_text(v), std::isfinite(v) ? std::optional<double>(v) : std::nullopt};
    }
    return number(r0, std::to_string(r0));  // u16, and what the client does not know
}

}  // namespace

std::string js_number_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    if (value == 0) return "0";
    std::array<char, 64> buf{};
    // The shortest scientific form supplies the digits and the exponent; the code below only
    // places the point. 1234500 gives "1.2345e+06", so the digits are 12345, k is 5 and n is 7.
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    const std::string sci(buf.data(), end);  // "-1.2345e+06"
    const auto e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at))
        if (c >= '0' && c <= '9') digits += c;
    const int exponent = std::atoi(sci.c_str() + e_at + 1);
    const std::string sign = value < 0 ? "-" : "";
    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;  // where the decimal point goes
    // A whole number is padded with n - k zeros: 12345 with n = 7 becomes 1234500.
    if (k <= n && n <= 21) return sign + digits + std::string(static_cast<std::size_t>(n - k), '0');
    // The point falls inside the digits: 125 with n = 2 becomes 12.5.
    if (0 < n && n <= 21) return sign + digits.substr(0, n) + "." + digits.substr(n);
    // Small fractions get -n zeros after the point: 0.00125 has digits 125 and n = -2, hence "0."
    // + "00" + "125".
    if (-6 < n && n <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
    // Anything larger or smaller is written with an exponent: 1e21 has n = 22 and becomes "1e+21",
    // 1.5e-7 has n = -6 and becomes "1.5e-7".
    std::string mantissa = digits.substr(0, 1);
    if (k > 1) mantissa += "." + digits.substr(1);
    return sign + mantissa + "e" + (n - 1 >= 0 ? "+" : "-") + std::to_string(std::abs(n - 1));
}

std::size_t row_width(const RowFormat& row) {
    const std::string& f = row.format;
    if (f == "i32" || f == "u32" || f == "f32") return 2;
    if (f == "i64" || f == "u64" || f == "f64") return 4;
    // The clamp keeps the width at 1 or more, so the loop in job_rows moves forward whatever
    // length the row holds.
    if (f == "ascii") return static_cast<std::size_t>(std::clamp<std::int64_t>(row.length, 1, MAX_ASCII_REGISTERS));
    return 1;
}

DecodedValue decode_value(std::span<const std::uint16_t> registers, const RowFormat& row) {
    DecodedValue d = decode_raw(registers, row);
    // Without scaling the decoded text is returned untouched, which keeps large 64-bit integers
    // exact; going through the double would round them.
    if ((row.factor == 1.0 && row.offset == 0.0) || !d.num || !scalable(row.format)) return d;
    // A raw 250 with factor 0.1 and offset -40 becomes -15, and the text is made from the rounded
    // number so that both agree.
    const double v = twelve_digits(*d.num * row.factor + row.offset);
    return {js_number_text(v), v};
}

std::vector<JobRow> job_rows(const PollInfo& info) {
    std::map<std::int64_t, const RowFormat*> formats;
    // When two rows name the same address, the later one wins.
    for (const auto& row : info.rows) formats[row.address] = &row;
    std::vector<JobRow> rows;
    // A negative count is taken as zero and gives no rows, instead of turning into a huge unsigned
    // number.
    const auto count = static_cast<std::size_t>(std::max<std::int64_t>(info.count, 0));
    for (std::size_t i = 0; i < count;) {
        const std::int64_t address = info.address + static_cast<std::int64_t>(i);
        const auto found = formats.find(address);
        RowFormat format = found != formats.end() ? *found->second : RowFormat{};
        format.address = address;
        // Each bit is a row of its own, so the format's width must not make the loop skip any.
        if (info.bits) {
            rows.push_back({address, std::move(format), i});
            ++i;
            continue;
        }
        const std::size_t width = row_width(format);
        // With three registers from address 100 and an f32 at 102, i is 2 and 2 + 2 > 3, so the
        // layout ends after the rows at 100 and 101.
        if (i + width > count) break;  // cut off by the end of the read: no value
        rows.push_back({address, std::move(format), i});
        // Stepping by the width passes over the addresses the value covers, so formats set on them
        // have no effect.
        i += width;
    }
    return rows;
}

std::optional<DecodedValue> row_value(const JobRow& row, const PollSample& sample) {
    if (!sample.ok) return std::nullopt;
    // The sample itself tells bits from registers. One with neither also comes in here, and the
    // range check then answers none.
    if (!sample.bits.empty() || sample.registers.empty()) {
        if (row.offset >= sample.bits.size()) return std::nullopt;
        const bool on = sample.bits[row.offset];
        return DecodedValue{on ? "1" : "0", on ? 1.0 : 0.0};
    }
    const std::size_t width = row_width(row.format);
    // A sample shorter than the layout expects gives no value; the check must come before subspan,
    // which does not test its bounds.
    if (row.offset + width > sample.registers.size()) return std::nullopt;
    return decode_value(std::span(sample.registers).subspan(row.offset, width), row.format);
}

}  // namespace korvane::engine
