/*
 * Builds the export one line at a time: the header once, then a line per sample. Both walk the
 * rows in the order given, so the caller must pass the same rows and style throughout or the
 * columns no longer match. Numbers get their decimal sign before quoting is decided, and names,
 * device texts and errors pass a formula check that numbers skip.
 */
#include "engine/history_csv.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "engine/history_time.hpp"

namespace korvane::engine {

namespace {

// Quoted when it holds the separator, a quote or a line break; a text that a spreadsheet would
// take for a formula is made plain text first (device texts and row names are not trusted).
std::string cell(std::string text, const CsvStyle& style, bool may_be_formula) {
    if (may_be_formula && !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@'))
        text.insert(0, 1, '\'');
    // The decimal sign can be the separator too: 3,5 in a comma-separated file is written as "3,5"
    // and stays one column.
    if (text.find_first_of(std::string{style.separator, '"', '\n', '\r'}) == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

std::string with_decimal(std::string text, const CsvStyle& style) {
    if (style.decimal != '.')
        for (char& c : text)
            if (c == '.') c = style.decimal;
    return text;
}

bool is_text_format(const std::string& format) {
    return format == "ascii" || format == "hex" || format == "bin" || format == "bits";
}

// Text formats are tested first, since they need the formula check and must keep their dots.
std::string value_text(const JobRow& row, const DecodedValue& value, const CsvStyle& style) {
    if (is_text_format(row.format.format)) return cell(value.text, style, true);
    if (row.format.decimals && value.num) {
        std::array<char, 400> buf{};
        // With at most 15 decimals the longest double, 309 digits with sign and point, takes 326
        // characters and fits the buffer.
        const int decimals = std::clamp(*row.format.decimals, 0, 15);
        auto [end, ec] =
            std::to_chars(buf.data(), buf.data() + buf.size(), *value.num, std::chars_format::fixed, decimals);
        if (ec == std::errc{}) return cell(with_decimal(std::string(buf.data(), end), style), style, false);
    }
    return cell(with_decimal(value.text, style), style, false);
}

}  // namespace

std::string csv_header(const std::vector<JobRow>& rows, const CsvStyle& style) {
    std::string line = "\xEF\xBB\xBF";  // UTF-8 mark: spreadsheets then read names in any script
    line += "local time";
    line += style.separator;
    line += "UTC";
    for (const auto& row : rows) {
        std::string name = row.format.name.empty() ? std::to_string(row.address) : row.format.name;
        if (!row.format.unit.empty()) name += " (" + row.format.unit + ")";
        line += style.separator;
        line += cell(std::move(name), style, true);
    }
    line += style.separator;
    line += "error\r\n";
    return line;
}

std::string csv_line(const std::vector<JobRow>& rows, const PollSample& sample, const CsvStyle& style) {
    std::string line = spreadsheet_local(sample.time);
    line += style.separator;
    line += spreadsheet_utc(sample.time);
    for (const auto& row : rows) {
        line += style.separator;
        // A row without a value still has its separator written, so later columns stay in place.
        if (auto value = row_value(row, sample)) line += value_text(row, *value, style);
    }
    line += style.separator;
    if (!sample.ok) line += cell(sample.code + ": " + sample.detail, style, true);
    line += "\r\n";
    return line;
}

}  // namespace korvane::engine
