// Interaction mode names and the session and skill list conversions.
#include "types/records.hpp"

#include <gtest/gtest.h>

#include "types/commands.hpp"
#include "types/events.hpp"

namespace zv::types {
namespace {

// Pins the exact strings that interaction modes map to and from, how a mixed session list splits
// into two by its mode text, and which skill fields reach a list row.
TEST(Modes, NamesAndDisplay) {
    EXPECT_EQ(mode_name(InteractionMode::Yolo), "Yolo");
    EXPECT_EQ(mode_display(InteractionMode::Yolo), "YOLO");
    EXPECT_EQ(mode_from_name("Governance"), InteractionMode::Governance);
    // Lookup takes the name, not the display form: "Yolo" is the name, so "YOLO" yields no mode.
    EXPECT_FALSE(mode_from_name("YOLO"));
    EXPECT_FALSE(mode_from_name("act"));
}

TEST(SessionLists, PartitionKeepsOrderAndIsCaseSensitive) {
    // Only the exact lower-case "governance" sends an entry to the governance list; the empty mode
    // of b and the capitalised one of c both count as ordinary.
    std::vector<SessionEntry> all = {
        {"a", "", "t", 1, "governance"},
        {"b", "x", "t", 2, ""},
        {"c", "y", "t", 3, "Governance"},
        {"d", "z", "t", 4, "governance"},
    };
    auto ord = ordinary_sessions(all);
    ASSERT_EQ(ord.size(), 2u);
    EXPECT_EQ(ord[0].id, "b");
    EXPECT_EQ(ord[1].id, "c");
    auto gov = governance_sessions(all);
    ASSERT_EQ(gov.size(), 2u);
    EXPECT_EQ(gov[0].id, "a");
    EXPECT_EQ(gov[1].id, "d");
    EXPECT_TRUE(ordinary_sessions({}).empty());
    EXPECT_TRUE(governance_sessions({}).empty());
}

TEST(SkillRows, CopyNameDescriptionRunAsAndFlagOnly) {
    SkillInfo s{"lint",
                "checks",
                "project",
                "inline",
                "/p/SKILL.md",
                "m",
                std::vector<std::string>{"read_file"},
                true};
    auto rows = skill_rows_from_infos({s});
    ASSERT_EQ(rows.size(), 1u);
    // The fourth field stays empty although the source has a path and more text to offer.
    EXPECT_EQ(rows[0], (SkillRow{"lint", "checks", "inline", "", true}));
    EXPECT_TRUE(skill_rows_from_infos({}).empty());
}

}  // namespace
}  // namespace zv::types
