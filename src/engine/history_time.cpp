/*
 * Converts between clock times, whole microseconds since 1970 and text. Printing splits a time
 * into whole seconds and milliseconds, breaks the seconds into calendar fields as UTC or local
 * time, then formats them. Parsing reads fields at fixed positions, checks their ranges and gives
 * a time or nothing. A text without a zone counts as UTC, so spreadsheet_utc() output can be read
 * back, while spreadsheet_local() output would be taken for UTC.
 */
#include "engine/history_time.hpp"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

namespace korvane::engine {

namespace {

using namespace std::chrono;

std::string date_time_text(const std::tm& tm, std::int64_t millis, char separator) {
    return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       separator, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

// Whole seconds and the milliseconds within, rounded down also before 1970.
std::pair<std::time_t, std::int64_t> split(SystemClock::time_point time) {
    const auto ms = floor<milliseconds>(time).time_since_epoch().count();
    // Division rounds toward zero, so negative times are rounded by hand: -1 ms gives second -1
    // and 999 ms, not second 0 and -1 ms.
    const auto seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    return {static_cast<std::time_t>(seconds), ms - seconds * 1000};
}

std::tm utc_tm(std::time_t t) {
    std::tm tm{};
#if defined(_WIN32)
    // The variants that fill a caller's tm are used, because the result of plain gmtime() may be
    // shared between threads.
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    return tm;
}

std::tm local_tm(std::time_t t) {
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

// Reads exactly `width` digits at `at`.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t width) {
    // Running past the end is a plain failure, which lets the parser ask for fields without
    // checking the length first.
    if (at + width > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::int64_t to_micros(SystemClock::time_point time) {
    return duration_cast<microseconds>(time.time_since_epoch()).count();
}

SystemClock::time_point from_micros(std::int64_t micros) {
    return SystemClock::time_point(duration_cast<SystemClock::duration>(microseconds(micros)));
}

std::string iso_utc(SystemClock::time_point time) {
    const auto [seconds, millis] = split(time);
    return date_time_text(utc_tm(seconds), millis, 'T') + "Z";
}

std::string spreadsheet_utc(SystemClock::time_point time) {
    const auto [seconds, millis] = split(time);
    return date_time_text(utc_tm(seconds), millis, ' ');
}

std::string spreadsheet_local(SystemClock::time_point time) {
    const auto [seconds, millis] = split(time);
    return date_time_text(local_tm(seconds), millis, ' ');
}

std::optional<SystemClock::time_point> parse_iso_time(std::string_view text) {
    if (text.size() > 40) return std::nullopt;
    const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2);
    // The order of the tests matters: once minute has been read, the text has at least 16
    // characters and the single ones can be indexed.
    if (!year || !month || !day || !hour || !minute || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':')
        return std::nullopt;
    std::size_t at = 16;
    int second = 0;
    std::int64_t micros = 0;
    if (at < text.size() && text[at] == ':') {
        const auto s = digits(text, at + 1, 2);
        if (!s) return std::nullopt;
        second = *s;
        at += 3;
        if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
            ++at;
            std::int64_t scale = 100000;
            const std::size_t first = at;
            for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
                // The first digit is worth 100000, so .284 gives 284000; after six digits the
                // scale is 0 and further ones add nothing.
                micros += (text[at] - '0') * scale;
                scale /= 10;
            }
            if (at == first) return std::nullopt;
        }
    }
    int zone_minutes = 0;
    const std::string_view zone = text.substr(at);
    if (zone == "Z" || zone == "z" || zone.empty()) {
    } else if ((zone[0] == '+' || zone[0] == '-') && zone.size() == 6 && zone[3] == ':') {
        const auto zh = digits(zone, 1, 2), zm = digits(zone, 4, 2);
        if (!zh || !zm || *zh > 23 || *zm > 59) return std::nullopt;
        zone_minutes = (*zh * 60 + *zm) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                              std::chrono::day(static_cast<unsigned>(*day))};
    if (!date.ok() || *hour > 23 || *minute > 59 || second > 60) return std::nullopt;
    // A zone ahead of UTC is taken off: 10:30+02:00 is 10 hours and 30 - 120 minutes, which is
    // 08:30. A second of 60 runs on into the next minute.
    const auto time =
        sys_days(date) + hours(*hour) + minutes(*minute - zone_minutes) + seconds(second) + microseconds(micros);
    return time_point_cast<SystemClock::duration>(time);
}

}  // namespace korvane::engine
