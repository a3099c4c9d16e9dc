#pragma once
// Request records, declared once as data. The same declaration validates a JSON body
// (collecting every problem) and describes the record in the OpenAPI document.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace korvane::http {

enum class FieldType { integer, number, string, boolean, array, object };

struct RecordDecl;

// One member of a record. Declared with designated initialisers; every member left out
// keeps its empty value (no default: the member is required; no bound; no pattern).
struct FieldDecl {
    std::string name{};
    FieldType type = FieldType::integer;                // set by Record from the bound member's type
    FieldType item_type = FieldType::integer;           // arrays: the type of every item, set the same way
    bool as_boolean = false;                            // an integer member (or integer items) written in
                                                        // JSON as true/false, bound as 1/0
    std::optional<boost::json::value> default_value{};  // absent: the member is required; null: it may
                                                        // also be given as null, which means absent
    std::optional<double> minimum{};                    // inclusive
    std::optional<double> maximum{};                    // inclusive; of every item for arrays
    std::optional<std::size_t> min_items{};             // arrays
    std::optional<std::size_t> max_items{};             // arrays
    std::optional<std::string> pattern{};               // ECMAScript regular expression, whole text
    std::vector<std::string> allowed{};                 // fixed set of texts, when not empty
    std::string description{};
    std::shared_ptr<const RecordDecl> record{};  // objects, and arrays of objects: their record
};

// A rule across members, tested once every member it reads passed its own tests. Returns
// the problem ("values: ...", naming the member to change) or nothing.
struct RecordRule {
    std::vector<std::string> reads;
    std::function<std::optional<std::string>(const boost::json::object& values)> check;
};

struct RecordDecl {
    std::string name;
    std::vector<FieldDecl> fields;
    std::vector<RecordRule> rules;
};

struct ValidationResult {
    boost::json::object values;         // every declared member, defaults filled in
    std::vector<std::string> problems;  // "count: must be at most 125", ...
    bool ok() const { return problems.empty(); }
    std::string detail() const;  // the problems joined by "; "
};

// Validates a request body (already parsed JSON) against a record. Members the record
// does not declare are ignored. Types are strict: integers only for integer fields
// (a whole number written as 5.0 is accepted), any number for number fields.
ValidationResult validate_record(const RecordDecl& decl, const boost::json::value& body);

// The query members of a request target as the JSON object a record validates: texts that
// spell a number become numbers for number fields, "true"/"false" booleans for boolean
// fields; anything else stays text, which validation then refuses by name. Members the
// record does not declare are left out; of a member given twice, the last counts.
boost::json::object query_values(const RecordDecl& decl, std::string_view target);

// JSON schema of a record, for the OpenAPI document; a nested record is a "$ref" to its own schema.
boost::json::object record_schema(const RecordDecl& decl);

// The records nested in a record's members, at any depth, each once.
std::vector<const RecordDecl*> nested_records(const RecordDecl& decl);

// A record bound to the type that uses its values. Each field names where its value goes:
// a member of T, or a member of a member (field(decl, &Call::device, &Device::host)). The
// JSON type follows the member's type: integers, floating-point numbers, std::string, bool,
// and std::vector of those as arrays; std::optional of those for members whose default is null.
// A member that holds a record of its own (U, std::optional<U>, std::vector<U>) is declared
// with nested(decl, sub_record, path...).
// Defaults live in the declaration only: bind() sets every member.
//
//     auto record = std::make_shared<http::Record<LineSettings>>("ModbusRtuConnectReq");
//     record->field({.name = "baudrate", .default_value = 9600, .minimum = 1200, .maximum = 115200},
//                   &LineSettings::baudrate);
template <class T>
class Record {
public:
    explicit Record(std::string name) { decl_.name = std::move(name); }

    template <class... Path>
    Record& field(FieldDecl field, Path... path) {
        using Member = unwrap_optional_t<std::remove_cvref_t<decltype(member(std::declval<T&>(), path...))>>;
        if constexpr (is_vector<Member>::value) {
            field.type = FieldType::array;
            field.item_type = field.as_boolean ? FieldType::boolean : field_type<typename Member::value_type>();
        } else {
            field.type = field.as_boolean ? FieldType::boolean : field_type<Member>();
        }
        decl_.fields.push_back(std::move(field));
        setters_.push_back([path...](T& out, const boost::json::value& v) { assign(member(out, path...), v); });
        return *this;
    }

    // A member holding an object of `sub`'s record, or an array of them.
    template <class U, class... Path>
    Record& nested(FieldDecl field, std::shared_ptr<const Record<U>> sub, Path... path) {
        using Member = std::remove_cvref_t<decltype(member(std::declval<T&>(), path...))>;
        field.record = std::shared_ptr<const RecordDecl>(sub, &sub->decl());
        if constexpr (is_vector<Member>::value) {
            field.type = FieldType::array;
            field.item_type = FieldType::object;
        } else {
            field.type = FieldType::object;
        }
        decl_.fields.push_back(std::move(field));
        setters_.push_back([sub, path...](T& out, const boost::json::value& v) {
            auto& target = member(out, path...);
            if constexpr (is_vector<Member>::value) {
                target.clear();
                for (const auto& item : v.get_array()) target.push_back(sub->bind(item.get_object()));
            } else if constexpr (is_optional<Member>::value) {
                if (v.is_null())
                    target.reset();
                else
                    target = sub->bind(v.get_object());
            } else {
                target = sub->bind(v.get_object());
            }
        });
        return *this;
    }

    Record& rule(RecordRule rule) {
        decl_.rules.push_back(std::move(rule));
        return *this;
    }

    const RecordDecl& decl() const { return decl_; }

    // Fills a T from values that passed validate_record.
    T bind(const boost::json::object& values) const {
        T out{};
        for (std::size_t i = 0; i < decl_.fields.size(); ++i) setters_[i](out, values.at(decl_.fields[i].name));
        return out;
    }

private:
    template <class V>
    struct is_optional : std::false_type {};
    template <class V>
    struct is_optional<std::optional<V>> : std::true_type {};
    template <class V>
    struct unwrap_optional {
        using type = V;
    };
    template <class V>
    struct unwrap_optional<std::optional<V>> {
        using type = V;
    };
    template <class V>
    using unwrap_optional_t = typename unwrap_optional<V>::type;

    template <class V>
    struct is_vector : std::false_type {};
    template <class V, class A>
    struct is_vector<std::vector<V, A>> : std::true_type {};

    template <class Object, class... Path>
    static auto& member(Object& object, Path... path) {
        return (object.*....*path);
    }

    template <class Member>
    static constexpr FieldType field_type() {
        if constexpr (std::is_same_v<Member, bool>)
            return FieldType::boolean;
        else if constexpr (std::is_integral_v<Member>)
            return FieldType::integer;
        else if constexpr (std::is_floating_point_v<Member>)
            return FieldType::number;
        else {
            static_assert(std::is_same_v<Member, std::string>, "a record field binds a number, a bool or a string");
            return FieldType::string;
        }
    }

    template <class Member>
    static void assign(Member& target, const boost::json::value& v) {
        if constexpr (is_optional<Member>::value) {
            if (v.is_null()) {
                target.reset();
            } else {
                typename Member::value_type one{};
                assign(one, v);
                target = std::move(one);
            }
        } else if constexpr (is_vector<Member>::value) {
            target.clear();
            for (const auto& item : v.get_array()) {
                typename Member::value_type one{};
                assign(one, item);
                target.push_back(one);
            }
        } else if constexpr (std::is_same_v<Member, bool>)
            target = v.get_bool();
        else if constexpr (std::is_arithmetic_v<Member>) {
            if (v.is_bool())
                target = v.get_bool() ? 1 : 0;  // as_boolean members
            else
                target = v.to_number<Member>();
        } else if constexpr (std::is_arithmetic_v<Member>)
            target = v.to_number<Member>();
        else
            target = std::string(v.get_string());
    }

    RecordDecl decl_;
    std::vector<std::function<void(T&, const boost::json::value&)>> setters_;
};

}  // namespace korvane::http
