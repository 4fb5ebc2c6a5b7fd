// The list of the program's log targets, which QX_LOG's bare words are
// checked against, holds exactly the targets the code logs under: a target
// added without the list would make a filter naming it invalid, and one left
// in the list after its code went would let a filter silence everything.
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/log/log_targets.hpp"
#include "core/fs.hpp"

namespace qx::collector {
namespace {

const std::filesystem::path kLogTargetsHeader = std::filesystem::path(QX_SOURCE_DIR) / "core/log/log_targets.hpp";

// The targets named in the product's sources: "qx_..." literals (constants
// and direct uses), the literal targets of direct emit/enabled calls, and the
// collector's target constants. The list itself is left out, so that a name
// only it holds counts as unused. Comment lines are skipped: their examples
// are no targets.
std::set<std::string> targets_in_sources() {
    static const std::regex ours(R"re("(qx_[a-z_]+(?:::[a-z_]+)*)")re");
    static const std::regex direct(R"re(log::(?:emit|enabled)\([^,]+,\s*"([^"]+)")re");
    static const std::regex constant(R"re(constexpr std::string_view k\w+LogTarget = "([^"]+)")re");
    std::set<std::string> found;
    const std::filesystem::path root = QX_SOURCE_DIR;
    for (const char* dir : {"core", "collector", "source", "platform"}) {
        for (const auto& e : std::filesystem::recursive_directory_iterator(root / dir)) {
            const auto ext = e.path().extension();
            if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
            const bool list_file = std::filesystem::equivalent(e.path(), kLogTargetsHeader);
            auto text = fs::read_file(e.path());
            EXPECT_TRUE(text.ok()) << e.path();
            if (!text.ok()) continue;
            size_t pos = 0;
            while (pos < text->size()) {
                size_t nl = text->find('\n', pos);
                if (nl == std::string::npos) nl = text->size();
                const std::string line = text->substr(pos, nl - pos);
                pos = nl + 1;
                if (line.find_first_not_of(' ') != std::string::npos &&
                    line.compare(line.find_first_not_of(' '), 2, "//") == 0)
                    continue;
                if (line.find("qx_") == std::string::npos && line.find("log::") == std::string::npos) continue;
                for (const std::regex* re : {&ours, &direct, &constant}) {
                    if (list_file && re != &constant) continue;
                    for (std::sregex_iterator m(line.begin(), line.end(), *re), end; m != end; ++m)
                        found.insert((*m)[1].str());
                }
            }
        }
    }
    return found;
}

TEST(ProgramLogTargets, MatchTheTargetsTheCodeLogsUnder) {
    const std::set<std::string> in_code = targets_in_sources();
    const std::set<std::string> listed(log::kProgramLogTargets.begin(), log::kProgramLogTargets.end());
    EXPECT_EQ(listed.size(), log::kProgramLogTargets.size()) << "a target is listed twice";
    for (const auto& t : in_code) EXPECT_TRUE(listed.contains(t)) << t << " is logged under but not listed";
    for (const auto& t : listed) EXPECT_TRUE(in_code.contains(t)) << t << " is listed but nothing logs under it";
}

}  // namespace
}  // namespace qx::collector
