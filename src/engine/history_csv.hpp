#pragma once
// Lines of the CSV export of a job's history: a local time column that spreadsheets read as a
// date, a UTC column, one column per decoded row headed by its name and unit, and the error of
// a failed poll. Values carry no float noise: the row's decimals, else the shortest exact form.

#include <string>
#include <vector>

#include "engine/poll_types.hpp"
#include "engine/row_decoding.hpp"

namespace korvane::engine {

struct CsvStyle {
    char separator = ',';
    char decimal = '.';  // ',' for spreadsheets of languages that write 3,5
};

std::string csv_header(const std::vector<JobRow>& rows, const CsvStyle& style);
std::string csv_line(const std::vector<JobRow>& rows, const PollSample& sample, const CsvStyle& style);

}  // namespace korvane::engine
