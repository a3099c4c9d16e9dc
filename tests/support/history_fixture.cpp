/*
 * Makes and removes scratch folders and fills in poll samples for the history tests, each sample
 * marked to be recorded.
 */
#include "history_fixture.hpp"

#include <random>
#include <stdexcept>

namespace korvane::test {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = fs::temp_directory_path() / ("korvane-history-" + std::to_string(random()));
        // False means the name is taken, so another number is tried; other errors throw from here.
        if (fs::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("no scratch folder could be made");
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // A test may have taken rights away from the folder, and without them its entries could not be
    // deleted. Errors go to `ignored` because a destructor must not throw.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

engine::SystemClock::time_point test_epoch() {
    return engine::SystemClock::time_point(std::chrono::seconds(1797368400));
}

engine::PollSample ok_sample(engine::PollId poll, std::uint64_t seq, engine::SystemClock::time_point time,
                             std::vector<std::uint16_t> registers) {
    return {.poll = poll, .seq = seq, .time = time, .record = true, .ok = true, .registers = std::move(registers)};
}

engine::PollSample failed_sample(engine::PollId poll, std::uint64_t seq, engine::SystemClock::time_point time,
                                 std::string code, std::string detail) {
    // No registers are given, so they keep their default, just as a good sample leaves code and
    // detail.
    return {.poll = poll,
            .seq = seq,
            .time = time,
            .record = true,
            .ok = false,
            .code = std::move(code),
            .detail = std::move(detail)};
}

}  // namespace korvane::test
