// Folders another local user could swap: the rule on one folder (owner and mode bits, as
// stat tells them: as root, access() would grant everything) and the walk down real folders.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/trusted_folder.hpp"

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t USER = 1000;
constexpr uid_t OTHER = 1001;

TEST(FolderFault, OwnerAndModeBitsDecide) {
    struct Case {
        const char* name;
        FolderFacts folder;
        std::optional<FolderFacts> child;
        bool safe;
    };
    const FolderFacts own_child{USER, S_IFDIR | 0700};
    const FolderFacts others_child{OTHER, S_IFDIR | 0700};
    const std::vector<Case> cases = {
        {"own, 0700", {USER, S_IFDIR | 0700}, own_child, true},
        {"own, 0755", {USER, S_IFDIR | 0755}, own_child, true},
        {"root's, 0755", {0, S_IFDIR | 0755}, own_child, true},
        {"another user's, 0700", {OTHER, S_IFDIR | 0700}, own_child, false},
        {"another user's, 0755", {OTHER, S_IFDIR | 0755}, own_child, false},
        {"group-writable", {USER, S_IFDIR | 0775}, own_child, false},
        {"world-writable", {USER, S_IFDIR | 0757}, own_child, false},
        {"root's, 0777", {0, S_IFDIR | 0777}, own_child, false},
        {"sticky 1777, own folder inside", {0, S_IFDIR | 01777}, own_child, true},
        {"sticky 1777, another user's folder inside", {0, S_IFDIR | 01777}, others_child, false},
        {"sticky 1777, root's folder inside", {0, S_IFDIR | 01777}, FolderFacts{0, S_IFDIR | 0755}, false},
        {"sticky 1777 as the last folder", {USER, S_IFDIR | 01777}, std::nullopt, false},
        {"sticky, another user's", {OTHER, S_IFDIR | 01777}, own_child, false},
        {"sticky but writable by its owner alone", {USER, S_IFDIR | 01755}, std::nullopt, true},
        {"not a folder", {USER, S_IFREG | 0600}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(!folder_fault(c.folder, c.child, USER).has_value(), c.safe);
    }
}

// Under /tmp (root's, sticky) in a folder of this user's; folders given away to nobody
// (65534) stand for another user's.
class TrustedFolderWalk : public testing::Test {
protected:
    TrustedFolderWalk() {
        top = fs::temp_directory_path() / ("korvane-trust-" + std::to_string(::getpid()));
        fs::create_directories(top / "a" / "b" / "client");
        for (const auto& f : {top, top / "a", top / "a" / "b", top / "a" / "b" / "client"}) ::chmod(f.c_str(), 0700);
    }
    ~TrustedFolderWalk() override { fs::remove_all(top); }

    // The message of the refusal, or "" when the folder opened.
    std::string refusal() {
        try {
            const auto held = open_trusted_folder(top / "a" / "b" / "client");
            EXPECT_TRUE(held.valid());
            return "";
        } catch (const std::runtime_error& e) {
            return e.what();
        }
    }

    fs::path top;
};

TEST_F(TrustedFolderWalk, EveryFolderOnTheWayIsChecked) {
    const fs::path a = top / "a";
    const fs::path b = a / "b";
    const fs::path client = b / "client";
    EXPECT_EQ(refusal(), "");

    struct Case {
        const char* name;
        fs::path at;
        mode_t mode;
        std::optional<uid_t> owner;  // given away to nobody: another user's folder
        fs::path named;              // the folder the refusal names; empty: no refusal
    };
    const std::vector<Case> cases = {
        {"parent of the client open to all", b, 0777, std::nullopt, b},
        {"grandparent open to its group", a, 0770, std::nullopt, a},
        {"the client folder itself open to all", client, 0777, std::nullopt, client},
        {"sticky parent, own folder inside", b, 01777, std::nullopt, {}},
        {"parent given to another user", b, 0755, 65534, b},
        {"client folder given to another user", client, 0700, 65534, client},
    };
    const bool can_give_away = ::geteuid() == 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner && !can_give_away) continue;  // the mode cases still run; CI runs as root
        ::chmod(c.at.c_str(), c.mode);
        if (c.owner) {
            ASSERT_EQ(::chown(c.at.c_str(), *c.owner, static_cast<gid_t>(-1)), 0);
        }
        const std::string message = refusal();
        if (c.named.empty())
            EXPECT_EQ(message, "");
        else
            EXPECT_TRUE(message.starts_with(c.named.string() + " ")) << message;
        ::chmod(c.at.c_str(), 0700);
        if (c.owner) {
            ASSERT_EQ(::chown(c.at.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
        }
    }
    if (!can_give_away) GTEST_SKIP() << "giving a folder to another user needs root";

    // In a sticky folder, another user's folder is theirs to rename and replace.
    ::chmod(b.c_str(), 01777);
    ASSERT_EQ(::chown(client.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    const std::string message = refusal();
    EXPECT_TRUE(message.starts_with(b.string() + " ")) << message;
}

TEST_F(TrustedFolderWalk, ALinkOnTheWayIsResolvedBeforeTheWalk) {
    // A link is followed once, to the real folder, whose own way is then checked.
    const fs::path link = top / "link";
    fs::create_directory_symlink(top / "a" / "b", link);
    EXPECT_NO_THROW(open_trusted_folder(link / "client"));
    ::chmod((top / "a").c_str(), 0777);
    EXPECT_THROW(open_trusted_folder(link / "client"), std::runtime_error);
}

}  // namespace
}  // namespace korvane::platform
