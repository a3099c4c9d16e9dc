// Every request record of the application against arbitrary JSON bodies. The first byte picks
// the route, the rest is the body. Validation must never crash, every refusal must say why,
// and a body it accepts must hold every declared member, of its type, within its bounds and
// its allowed texts: that is what the handlers rely on when they bind it.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>

#include "app/assembly.hpp"
#include "services/services.hpp"

namespace {

using korvane::http::FieldDecl;
using korvane::http::FieldType;
using korvane::http::RecordDecl;

std::vector<const RecordDecl*> all_records() {
    // Services that never open a line: only the routes' records are used here.
    static korvane::Services services(korvane::rtu::libmodbus_binding());
    static const auto app = korvane::create_app(korvane::AppConfig{}, services);
    std::vector<const RecordDecl*> records;
    for (const auto& route : app->routes())
        if (route.record) records.push_back(route.record.get());
    if (records.empty()) std::abort();
    return records;
}

void require(bool condition) {
    if (!condition) std::abort();
}

void check_accepted(const FieldDecl& field, const boost::json::value& value) {
    double number = 0;
    switch (field.type) {
    case FieldType::integer:
        require(value.is_int64());
        number = static_cast<double>(value.get_int64());
        break;
    case FieldType::number:
        require(value.is_number());
        number = value.to_number<double>();
        require(std::isfinite(number));
        break;
    case FieldType::string:
        require(value.is_string());
        if (!field.allowed.empty()) {
            bool listed = false;
            for (const auto& text : field.allowed) listed = listed || value.get_string() == text;
            require(listed);
        }
        return;
    case FieldType::boolean:
        require(value.is_bool());
        return;
    }
    require(!field.minimum || number >= *field.minimum);
    require(!field.maximum || number <= *field.maximum);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto records = all_records();
    if (size == 0) return 0;
    const RecordDecl& record = *records[data[0] % records.size()];
    boost::system::error_code ec;
    const auto body = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), ec);
    if (ec) return 0;

    const auto result = korvane::http::validate_record(record, body);
    if (!result.ok()) {
        require(!result.detail().empty());
        return 0;
    }
    require(result.values.size() == record.fields.size());
    for (const auto& field : record.fields) {
        const auto* value = result.values.if_contains(field.name);
        require(value != nullptr);
        check_accepted(field, *value);
    }
    return 0;
}
