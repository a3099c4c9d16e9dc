#pragma once
// Modbus TCP framing: the MBAP header (transaction id, protocol id 0, length, unit id)
// in front of a PDU (function code + data). Pure functions, no I/O.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane::modbus_tcp {

inline constexpr std::size_t MBAP_HEADER_SIZE = 7;  // transaction(2) protocol(2) length(2) unit(1)
inline constexpr std::size_t MAX_PDU_SIZE = 253;
// The length field counts the unit id and the PDU: at least unit + function code.
inline constexpr std::size_t MIN_LENGTH_FIELD = 2;
inline constexpr std::size_t MAX_LENGTH_FIELD = MAX_PDU_SIZE + 1;

// A reply that breaks the Modbus TCP protocol. A failure of this layer, not a Modbus
// error of the device: it is retried like any failed attempt and then reaches the caller
// as it is.
class ModbusProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One request frame. All numbers must already fit their fields (16 bits, unit 8 bits).
using RequestFrame = std::array<std::uint8_t, MBAP_HEADER_SIZE + 5>;
RequestFrame encode_request(std::uint16_t transaction_id, std::uint8_t unit, std::uint8_t function,
                            std::uint16_t first, std::uint16_t second);

struct ReplyHeader {
    std::uint16_t transaction_id = 0;
    std::uint16_t protocol_id = 0;
    std::uint16_t length = 0;  // unit id + PDU
    std::uint8_t unit = 0;
};

ReplyHeader decode_header(std::span<const std::uint8_t, MBAP_HEADER_SIZE> bytes);

// Throws ModbusProtocolError unless the header belongs to the request with this
// transaction id and announces a PDU that Modbus can carry. Returns the PDU size.
std::size_t check_header(const ReplyHeader& header, std::uint16_t expected_transaction_id);

// What a device answered, judged by the framing alone.
struct Reply {
    enum class Kind { normal, exception };
    Kind kind = Kind::normal;
    std::uint8_t unit = 0;
    std::uint8_t function = 0;              // the function code of the request
    std::optional<int> exception_code;      // exception replies: the code, when the reply has one
    bool has_data = false;                  // normal replies of a read: a byte count and its data came
    std::vector<std::uint16_t> registers;   // function codes 3 and 4
    std::vector<bool> bits;                 // function codes 1 and 2: every bit of every data byte
    std::vector<std::uint8_t> pdu;          // the PDU as received, for the text form
};

// Judges a complete PDU received for a request of `function`. Throws ModbusProtocolError
// for a function code that answers another request, an exception PDU longer than code +
// exception code, a byte count that disagrees with the data, an odd register byte count,
// or a write echo that is not function + address + value.
// A read reply that is the function code alone is a normal reply without data.
Reply decode_pdu(std::uint8_t unit, std::uint8_t function, std::span<const std::uint8_t> pdu);

// Text form of a reply, used in the "unexpected reply" messages.
std::string reply_text(const Reply& reply);

}  // namespace korvane::modbus_tcp
