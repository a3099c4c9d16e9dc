#pragma once
// The HTTP face's view of Modbus TCP: hands each call to the TCP client and applies the
// byte settings to register reads. Holds no state.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace korvane {

class ModbusTcpService {
public:
    boost::asio::awaitable<std::vector<std::uint16_t>> read_holding(std::string host, std::int64_t port,
                                                                    std::int64_t unit, std::int64_t address,
                                                                    std::int64_t count, double connect_timeout,
                                                                    double response_timeout,
                                                                    std::string byte_order = "big",
                                                                    bool word_swap = false) const;
    boost::asio::awaitable<std::vector<std::uint16_t>> read_input(std::string host, std::int64_t port,
                                                                  std::int64_t unit, std::int64_t address,
                                                                  std::int64_t count, double connect_timeout,
                                                                  double response_timeout,
                                                                  std::string byte_order = "big",
                                                                  bool word_swap = false) const;
    // Byte settings are accepted and ignored by the bit reads and the write.
    boost::asio::awaitable<std::vector<bool>> read_coils(std::string host, std::int64_t port, std::int64_t unit,
                                                         std::int64_t address, std::int64_t count,
                                                         double connect_timeout, double response_timeout,
                                                         std::string byte_order = "big",
                                                         bool word_swap = false) const;
    boost::asio::awaitable<std::vector<bool>> read_discrete(std::string host, std::int64_t port, std::int64_t unit,
                                                            std::int64_t address, std::int64_t count,
                                                            double connect_timeout, double response_timeout,
                                                            std::string byte_order = "big",
                                                            bool word_swap = false) const;
    boost::asio::awaitable<std::int64_t> write_holding_single(std::string host, std::int64_t port,
                                                              std::int64_t unit, std::int64_t address,
                                                              std::int64_t value, double connect_timeout,
                                                              double response_timeout,
                                                              std::string byte_order = "big",
                                                              bool word_swap = false) const;
};

}  // namespace korvane
