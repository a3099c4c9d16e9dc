// Every request record of the application against arbitrary JSON bodies. The first byte picks
// the route, the rest is the body. Validation must never crash, every refusal must say why,
// and a body it accepts must hold every declared member, of its type, within its bounds and
// its allowed texts: that is what the handlers rely on when they bind it.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "api/rtu_errors.hpp"
#include "app/assembly.hpp"
#include "require.hpp"
#include "services/services.hpp"

namespace {

using korvane::fuzz::require;
using korvane::http::FieldDecl;
using korvane::http::FieldType;
using korvane::http::RecordDecl;

std::vector<const RecordDecl*> all_records() {
    // Services that never open a line: only the routes' records are used here.
    static korvane::Services services(korvane::rtu::native_binding(), korvane::api::rtu_words());
    static const auto app = korvane::create_app(korvane::AppConfig{}, services);
    std::vector<const RecordDecl*> records;
    for (const auto& route : app->routes())
        if (route.record) records.push_back(route.record.get());
    require(!records.empty(), "no route has a record");
    return records;
}

void check_accepted(const FieldDecl& field, const boost::json::value& value) {
    // A member left out whose default is null stays null, whatever its type.
    if (value.is_null() && field.default_value && field.default_value->is_null()) return;
    const std::string accepted = field.name + " accepted as " + boost::json::serialize(value);
    double number = 0;
    switch (field.type) {
    case FieldType::integer:
        require(value.is_int64(), accepted + ", not an int64");
        number = static_cast<double>(value.get_int64());
        break;
    case FieldType::number:
        require(value.is_number(), accepted + ", not a number");
        number = value.to_number<double>();
        require(std::isfinite(number), accepted + ", not finite");
        break;
    case FieldType::string:
        require(value.is_string(), accepted + ", not a string");
        if (!field.allowed.empty()) {
            bool listed = false;
            for (const auto& text : field.allowed) listed = listed || value.get_string() == text;
            require(listed, accepted + ", not one of the allowed texts");
        }
        return;
    case FieldType::boolean: require(value.is_bool(), accepted + ", not a boolean"); return;
    case FieldType::array: {
        require(value.is_array(), accepted + ", not an array");
        const auto& items = value.get_array();
        require(!field.min_items || items.size() >= *field.min_items, accepted + ", too few items");
        require(!field.max_items || items.size() <= *field.max_items, accepted + ", too many items");
        FieldDecl item = field;
        item.type = field.item_type;
        for (const auto& one : items) check_accepted(item, one);
        return;
    }
    case FieldType::object: {
        require(value.is_object(), accepted + ", not an object");
        require(field.record != nullptr, field.name + ": an object member without its record");
        for (const auto& member : field.record->fields) {
            const auto* inner = value.get_object().if_contains(member.name);
            if (inner != nullptr) check_accepted(member, *inner);
        }
        return;
    }
    }
    require(!field.minimum || number >= *field.minimum, accepted + ", below its minimum");
    require(!field.maximum || number <= *field.maximum, accepted + ", above its maximum");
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
        require(!result.detail().empty(), record.name + ": a refusal without a detail");
        return 0;
    }
    require(result.values.size() == record.fields.size(), record.name + ": members missing from an accepted body");
    for (const auto& field : record.fields) {
        const auto* value = result.values.if_contains(field.name);
        require(value != nullptr, record.name + ": " + field.name + " missing from an accepted body");
        check_accepted(field, *value);
    }
    return 0;
}
