// Bench tools for Modbus TCP reads, one binary with four roles:
//   tcpbench sim [--delay-ms D] [--devices N]         Modbus TCP device simulator (prints "PORT n" per device)
//   tcpbench floor --port P --count N --concurrency C --requests R [--keep 1]
//                                                     plain client: connect, read N holding registers, close
//                                                     (--keep 1: connect once, then read in a loop)
//   tcpbench nothing --body-size B                    do-nothing keep-alive HTTP server (prints "PORT n")
//   tcpbench load --port P --path /api/x --body JSON --concurrency C --requests R
//                                                     keep-alive HTTP load driver (POST)
// The clients print one line: requests, errors, seconds, requests/s, p50/p90/p99 latency in microseconds.
// Everything runs on one thread with coroutines; delays are timers, never sleeps.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <boost/asio.hpp>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Pairs up everything after the role in argv[1]. Keys keep their dashes, so lookups use "--port",
// not "port". An option left at the end without a value is dropped, and a repeated option keeps
// its last value.
std::map<std::string, std::string> parse_args(int argc, char** argv) {
    std::map<std::string, std::string> out;
    for (int i = 2; i + 1 < argc; i += 2) out[argv[i]] = argv[i + 1];
    return out;
}
// Falls back only when the option is absent; text that does not start with a number makes
// std::stol throw.
long arg(const std::map<std::string, std::string>& a, const std::string& k, long fallback) {
    auto it = a.find(k);
    return it == a.end() ? fallback : std::stol(it->second);
}

// Binds port 0 so that the system picks a free port, then prints the one it got. The socket is
// already listening by then, so whoever reads the line can connect at once.
tcp::acceptor listen_loopback(asio::io_context& io) {
    tcp::acceptor acceptor(io);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen(asio::socket_base::max_listen_connections);
    std::printf("PORT %u\n", acceptor.local_endpoint().port());
    // Output to a pipe is buffered; without the flush a parent process waiting for the PORT line
    // would not see it while the server runs.
    std::fflush(stdout);
    return acceptor;
}

// ---- device simulator ----------------------------------------------------------------

asio::awaitable<void> sim_session(tcp::socket socket, long delay_ms) {
    socket.set_option(tcp::no_delay(true));
    asio::steady_timer timer(socket.get_executor());
    std::uint8_t in[260];
    std::vector<std::uint8_t> out;
    for (;;) {
        error_code ec;
        // Six bytes of transaction id, protocol id and length, plus the unit byte that the length
        // already counts.
        co_await asio::async_read(socket, asio::buffer(in, 7), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        const unsigned len = in[4] << 8 | in[5];
        // The length covers the unit and at least a function code, hence 2 as the minimum; 254 is
        // the largest that fits the buffer, since 6 + 254 = 260.
        if (len < 2 || len > 254) co_return;
        // The unit byte came with the header, so len - 1 bytes are left: a read request of length
        // 6 has 5 more.
        co_await asio::async_read(socket, asio::buffer(in + 7, len - 1), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        const unsigned fn = in[7], first = in[8] << 8 | in[9], second = in[10] << 8 | in[11];
        // Echoes transaction id, protocol id and unit, which lets the client match the reply. The
        // request's length is copied too and is overwritten once the reply's size is known.
        out.assign(in, in + 7);
        out.push_back(static_cast<std::uint8_t>(fn));
        if (fn == 3 || fn == 4) {
            // The cap keeps the byte count within its single byte: 125 registers make 250.
            const unsigned n = std::min(second, 125u);
            out.push_back(static_cast<std::uint8_t>(2 * n));
            for (unsigned i = 0; i < n; ++i) {
                // Each register holds its own address, high byte first: a read of 2 from address
                // 255 gives 00 FF 01 00.
                out.push_back(static_cast<std::uint8_t>(((first + i) >> 8) & 0xFF));
                out.push_back(static_cast<std::uint8_t>((first + i) & 0xFF));
            }
        } else {
            out.back() = static_cast<std::uint8_t>(fn | 0x80);  // anything else: Illegal Function
            out.push_back(1);
        }
        // The length leaves out the six bytes up to and including itself. One register makes 11
        // bytes in all and a length of 5; 125 make 259 and 253.
        const unsigned out_len = static_cast<unsigned>(out.size() - 6);
        out[4] = static_cast<std::uint8_t>(out_len >> 8);
        out[5] = static_cast<std::uint8_t>(out_len & 0xFF);
        if (delay_ms > 0) {
            timer.expires_after(std::chrono::milliseconds(delay_ms));
            // Only this session waits; the thread goes on serving the other connections, so delays
            // of parallel requests overlap.
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

// Gives each connection a coroutine of its own and goes straight back to accepting. The acceptor
// is held by reference and must stay at its address for as long as the loop runs. The session is a
// plain function pointer, so both server roles share this loop.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::awaitable<void> (*session)(tcp::socket, long),
                                  long param) {
    for (;;) {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        asio::co_spawn(acceptor.get_executor(), session(std::move(socket), param), asio::detached);
    }
}

// ---- do-nothing HTTP server ---------------------------------------------------------------

std::string fixed_response;

// The unnamed long is there to fit the session signature accept_loop expects.
asio::awaitable<void> nothing_session(tcp::socket socket, long) {
    socket.set_option(tcp::no_delay(true));
    std::string buffer;
    for (;;) {
        error_code ec;
        // The read may take in bytes past the blank line. header_end counts up to and including
        // it, so whatever follows in the buffer is body or the start of the next request.
        const std::size_t header_end = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                                       asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        std::size_t body = 0;
        std::string head = buffer.substr(0, header_end);
        // Header names are case-insensitive; lowering the whole head lets one search find any
        // spelling.
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // 15 is the length of "content-length:", and std::stoul skips the space after it. Without
        // the header the body counts as empty.
        if (auto p = head.find("content-length:"); p != std::string::npos) body = std::stoul(head.substr(p + 15));
        // Fetches just the missing part: with a head of 100 bytes, a body of 20 and 110 bytes
        // buffered, 10 more are read.
        if (buffer.size() < header_end + body)
            co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                      asio::transfer_exactly(header_end + body - buffer.size()),
                                      asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // Removes this request alone and keeps bytes of a following one that arrived with it.
        buffer.erase(0, header_end + body);
        co_await asio::async_write(socket, asio::buffer(fixed_response), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

// ---- clients ------------------------------------------------------------------------------

struct Stats {
    std::vector<double> latency_us;
    long errors = 0;
};

// Sorts the latencies in place, which is why the stats come in non-const. The request count is the
// number of latencies recorded, and the rate divides it by the wall time of all workers together.
void report(const char* what, Stats& s, double seconds) {
    auto& v = s.latency_us;
    std::sort(v.begin(), v.end());
    auto pct = [&](double p) {
        // Takes the element at p times the size, without interpolation: of 1000 latencies p99 is
        // index 990, of 10 it is index 9. The bound keeps the index inside the vector.
        return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
    };
    std::printf("%s requests=%zu errors=%ld seconds=%.3f rps=%.0f p50_us=%.1f p90_us=%.1f p99_us=%.1f\n", what,
                v.size(), s.errors, seconds, v.size() / seconds, pct(0.5), pct(0.9), pct(0.99));
}

// keep: one connection per worker for all its reads (a poller that holds its connection);
// otherwise connect, read, close for every read.
asio::awaitable<void> floor_worker(tcp::endpoint ep, unsigned count, bool keep, long& remaining, Stats& stats) {
    auto ex = co_await asio::this_coro::executor;
    std::uint8_t in[260];
    std::uint16_t tid = 0;
    tcp::socket socket(ex);
    // Workers share one countdown. Check and decrement have no co_await between them and
    // everything runs on one thread, so no lock is needed and no request is taken twice.
    while (remaining > 0) {
        --remaining;
        // The clock starts before the connect, so without keep each latency includes setting up
        // the connection.
        const auto start = clock_type::now();
        error_code ec;
        if (!socket.is_open()) {
            co_await socket.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) socket.set_option(tcp::no_delay(true), ec);
        }
        ++tid;
        // Transaction id, protocol 0, length 6, unit 1, function 3, address 0, then the count; the
        // length covers the 6 bytes from the unit on.
        const std::uint8_t req[12] = {
            static_cast<std::uint8_t>(tid >> 8),   static_cast<std::uint8_t>(tid & 0xFF),  0, 0, 0, 6, 1, 3, 0, 0,
            static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count & 0xFF)};
        if (!ec) co_await asio::async_write(socket, asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_await asio::async_read(socket, asio::buffer(in, 7), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            const unsigned len = in[4] << 8 | in[5];
            co_await asio::async_read(socket, asio::buffer(in + 7, len - 1),
                                      asio::redirect_error(asio::use_awaitable, ec));
        }
        if (!keep || ec) socket.close(ec);
        if (ec || in[7] != 3) ++stats.errors;
        stats.latency_us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    }
}

// The connection is made before any clock starts, so latencies cover the exchange alone. The
// request is taken by value, which gives each worker's coroutine its own copy.
asio::awaitable<void> load_worker(tcp::endpoint ep, std::string request, long& remaining, Stats& stats) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    co_await socket.async_connect(ep, asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    std::string buffer;
    while (remaining > 0) {
        --remaining;
        const auto start = clock_type::now();
        error_code ec;
        co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
        std::size_t header_end = 0;
        if (!ec)
            header_end = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                         asio::redirect_error(asio::use_awaitable, ec));
        // Without a response head the connection is of no more use: the worker ends, and this
        // request counts as an error but adds no latency.
        if (ec) {
            ++stats.errors;
            co_return;
        }
        std::string head = buffer.substr(0, header_end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t body = 0;
        if (auto p = head.find("content-length:"); p != std::string::npos) body = std::stoul(head.substr(p + 15));
        if (buffer.size() < header_end + body)
            co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                      asio::transfer_exactly(header_end + body - buffer.size()),
                                      asio::redirect_error(asio::use_awaitable, ec));
        // The head was lowered above, hence the lowercase status line. Another status counts as an
        // error, yet its latency is recorded and the connection stays in use.
        if (ec || head.rfind("http/1.1 200", 0) != 0) ++stats.errors;
        buffer.erase(0, header_end + body);
        stats.latency_us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    }
}

// Runs the workers to the end, prints the report and turns errors into exit code 1. The workers
// hold references to remaining and stats, which stay valid because io.run() returns only once they
// have all finished.
template <class Spawn>
int run_clients(const char* what, long concurrency, long requests, Spawn spawn) {
    asio::io_context io(1);
    Stats stats;
    // Reserved up front so that growing the vector does not disturb the timings.
    stats.latency_us.reserve(requests);
    long remaining = requests;
    const auto start = clock_type::now();
    // Spawning only queues the workers; they start inside io.run().
    for (long i = 0; i < concurrency; ++i) asio::co_spawn(io, spawn(remaining, stats), asio::detached);
    io.run();
    report(what, stats, std::chrono::duration<double>(clock_type::now() - start).count());
    return stats.errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tcpbench sim|floor|nothing|load [--key value]...\n");
        return 2;
    }
    const std::string role = argv[1];
    const auto a = parse_args(argc, argv);
    if (role == "sim" || role == "nothing") {
        asio::io_context io(1);
        auto acceptor = listen_loopback(io);
        // Further devices, each on a port of its own, all served by this one loop.
        std::list<tcp::acceptor> more;  // a list: the loops hold references to their acceptors
        // Counts from 1 because the acceptor above is the first device: --devices 3 adds two.
        if (role == "sim")
            for (long n = 1; n < arg(a, "--devices", 1); ++n) {
                more.push_back(listen_loopback(io));
                asio::co_spawn(io, accept_loop(more.back(), sim_session, arg(a, "--delay-ms", 0)), asio::detached);
            }
        if (role == "nothing") {
            // The fixed parts of the body take 18 + 2 bytes. The default 40 gets 20 letters of
            // padding; a size below 20 still gives 20 bytes.
            const long size = arg(a, "--body-size", 40);
            std::string body = "{\"ok\":true,\"pad\":\"";
            while (static_cast<long>(body.size()) < size - 2) body += 'x';
            body += "\"}";
            // Built before io.run(), so it is complete before any session sends it.
            fixed_response =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body;
            asio::co_spawn(io, accept_loop(acceptor, nothing_session, 0), asio::detached);
        } else {
            asio::co_spawn(io, accept_loop(acceptor, sim_session, arg(a, "--delay-ms", 0)), asio::detached);
        }
        asio::signal_set stop(io, SIGINT, SIGTERM);
        // The accept loops always have work pending, so io.run() would not return by itself; a
        // signal stops it and the process exits with 0.
        stop.async_wait([&](error_code, int) { io.stop(); });
        io.run();
        return 0;
    }
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(arg(a, "--port", 0)));
    const long concurrency = arg(a, "--concurrency", 1), requests = arg(a, "--requests", 1000);
    if (role == "floor") {
        const unsigned count = static_cast<unsigned>(arg(a, "--count", 1));
        const bool keep = arg(a, "--keep", 0) != 0;
        // The lambda captures locals by reference, which holds because run_clients finishes before
        // main leaves this block. The label tells held connections from fresh ones in the output.
        return run_clients(keep ? "floor-held" : "floor", concurrency, requests, [&](long& remaining, Stats& stats) {
            return floor_worker(ep, count, keep, remaining, stats);
        });
    }
    if (role == "load") {
        const std::string path = a.count("--path") ? a.at("--path") : "/";
        const std::string body = a.count("--body") ? a.at("--body") : "{}";
        // Built once, outside the timed loop. HTTP/1.1 connections persist by default, so no
        // Connection header is needed for the workers to reuse theirs.
        const std::string request =
            "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        return run_clients("load", concurrency, requests,
                           [&](long& remaining, Stats& stats) { return load_worker(ep, request, remaining, stats); });
    }
    std::fprintf(stderr, "unknown role %s\n", role.c_str());
    return 2;
}
