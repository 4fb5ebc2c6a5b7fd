// The shell commands the collector prints: made by the remedy module alone,
// after the judgement, and never with a path that a paste could split.
#include "collector/data_dir/remedy.hpp"

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "collector/enrolment/identity.hpp"
#include "collector/console/console.hpp"
#include "core/said.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

namespace remedy_fs = std::filesystem;

// The text of the string literals of a C++ source, comments left out.
std::vector<std::string> string_literals(const std::string& src) {
    std::vector<std::string> out;
    for (size_t i = 0; i < src.size(); ++i) {
        if (src.compare(i, 2, "//") == 0) {
            i = src.find('\n', i);
            if (i == std::string::npos) break;
        } else if (src.compare(i, 2, "/*") == 0) {
            i = src.find("*/", i);
            if (i == std::string::npos) break;
            ++i;
        } else if (src.compare(i, 3, "R\"(") == 0) {
            const size_t end = src.find(")\"", i + 3);
            out.push_back(src.substr(i + 3, end - i - 3));
            i = end + 1;
        } else if (src[i] == '\'') {
            // A character literal ('"' included).
            i += src[i + 1] == '\\' ? 3 : 2;
        } else if (src[i] == '"') {
            std::string lit;
            for (++i; i < src.size() && src[i] != '"'; ++i) {
                if (src[i] == '\\') lit += src[i++];
                lit += src[i];
            }
            out.push_back(std::move(lit));
        }
    }
    return out;
}

// Shell commands a person might paste, as they begin.
const std::regex& command_text() {
    static const std::regex re(
        R"((^|[\s:])(sudo\s+[-a-z]|chown\s|chmod\s|install\s+-d|rm\s+-|printf\s+'|systemctl\s|mv\s+[-/'"<$]|mktemp\s))");
    return re;
}

// Every shell command the collector prints is written in the remedy
// module: nowhere else does the program's text hold one.
TEST(Remedy, NoSourceHoldsCommandTextOutsideTheRemedyModule) {
    const remedy_fs::path top = QX_SOURCE_DIR;
    const remedy_fs::path remedy = top / "collector" / "data_dir" / "remedy.cpp";
    size_t files = 0;
    for (const char* dir : {"collector", "core", "source", "platform"}) {
        for (const auto& entry : remedy_fs::recursive_directory_iterator(top / dir)) {
            const auto ext = entry.path().extension();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp") || entry.path() == remedy) continue;
            ++files;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            for (const std::string& lit : string_literals(text.str()))
                EXPECT_FALSE(std::regex_search(lit, command_text()))
                    << entry.path().lexically_relative(top).string() << ": \"" << lit << "\"";
        }
    }
    EXPECT_GT(files, 100u);
    // The check sees the commands where they are.
    std::ifstream in(remedy);
    std::stringstream text;
    text << in.rdbuf();
    size_t commands = 0;
    for (const std::string& lit : string_literals(text.str()))
        if (std::regex_search(lit, command_text())) ++commands;
    EXPECT_GE(commands, 6u);
}

// The writer takes the program's words, never a string: what a file or a
// setting holds reaches it only quoted on one line.
TEST(Remedy, TheWriterTakesNoString) {
    static_assert(!std::is_invocable_v<decltype(static_cast<Status (*)(std::FILE*, const Said&)>(&write_output)),
                                       std::FILE*, std::string>);
    static_assert(!std::is_constructible_v<Said, std::string>);
    static_assert(!std::is_constructible_v<Said, std::string_view>);
    static_assert(!std::is_constructible_v<Said, const char*>);
    static_assert(std::is_constructible_v<Said, const char (&)[4]>);
    EXPECT_EQ(said("at {}", Outside(std::string("a\nb\"\\\xe2\x80\xae"))).text(), "at \"a\\nb\\\"\\\\\\u202e\"");
}

// A path with a line feed, a carriage return, a line separator or an
// escape is no shell word: no command names it.
TEST(Remedy, APathThatAPasteWouldSplitGetsNoCommand) {
    test::TempDir dir;
    const struct {
        const char* what;
        std::string name;
        bool command;
    } cases[] = {
        {"plain", "qx-collector", true},
        {"a space", "qx collector", true},
        {"a line feed", "qx\n  sudo chown -R qxhp: ~root", false},
        {"CR LF", "qx\r\n", false},
        {"a line separator", "qx\xe2\x80\xa8", false},
        {"a right-to-left override", "qx\xe2\x80\xae", false},
        {"an escape", "qx\x1b[2J", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HandOver judged;
        judged.path = judged.at = dir / c.name;
        const auto cmd = chown_command(judged, ::geteuid(), true);
        EXPECT_EQ(cmd.has_value(), c.command);
        if (cmd) EXPECT_EQ(cmd->text().find('\n'), std::string::npos);
        judged.refused = "refused";
        EXPECT_FALSE(chown_command(judged, ::geteuid(), true).has_value());
    }
}

// The identity's folder is removed by a command only where the data
// directory is reached as it stands, through folders no one but root can
// change: a data directory in a folder of the user's own, which the user
// may turn into a link to a root folder holding certs/, gets none.
TEST(Remedy, TheCertsFolderIsRemovedOnlyThroughAJudgedDataDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    test::TempDir dir;
    constexpr uid_t kUser = 4242;
    // The data directory in a folder of the user's own.
    const remedy_fs::path home = dir / "home";
    const remedy_fs::path data = home / "qx-collector";
    remedy_fs::create_directories(data / "certs");
    ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
    // A folder of root's holding certs/ of its own, where a link may lead.
    const remedy_fs::path roots = dir / "ssl";
    remedy_fs::create_directories(roots / "certs");
    const remedy_fs::path link = dir / "link";
    remedy_fs::create_directory_symlink(roots, link);
    for (const remedy_fs::path& p : {data, link}) {
        SCOPED_TRACE(p.string());
        std::string refused;
        const auto rm = remove_certs_command(p, ::geteuid(), &refused);
        EXPECT_FALSE(rm.has_value()) << rm->text();
        EXPECT_NE(refused, "");
        auto missing = check_enrolled_identity(p, identity_paths(p), std::nullopt);
        ASSERT_FALSE(missing.ok());
        EXPECT_EQ(missing.error().compact().find("rm -rf"), std::string::npos) << missing.error().compact();
        EXPECT_NE(missing.error().compact().find("No command is given for it"), std::string::npos)
            << missing.error().compact();
    }

    // A folder of root's, reached as it stands through root's: the command
    // names it.
    const remedy_fs::path own = dir / "qx-collector";
    remedy_fs::create_directories(own / "certs");
    const auto given = remove_certs_command(own, ::geteuid());
    ASSERT_TRUE(given.has_value());
    EXPECT_EQ(given->text(), "  rm -rf " + (own / "certs").string());
}

// Commands that write a new configuration make its folder themselves.
TEST(Remedy, AConfigurationOfOnesOwnIsMadeInANewFolder) {
    const auto lines = own_configuration_commands();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().text().find("mktemp -d"), std::string::npos);
    for (const Said& line : lines) EXPECT_EQ(line.text().find("/tmp/"), std::string::npos) << line.text();
}

}  // namespace
}  // namespace qx::collector
