// The image checks and the event arithmetic of the factory flash, on
// synthetic images built here.

#include "firmware_flash/factory.hpp"
#include "image_builder.hpp"

#include <gtest/gtest.h>

namespace qorvi::firmware_flash {
namespace {

using images::esp_image;
using images::Partition;

TEST(PartitionTableExtent, ScansTheTableAtOffset0x8000) {
    // An entry takes 32 bytes and reaches to its offset plus its size; the extent is the largest
    // such end, so 0x10000 + 0x100000 gives 0x110000. In the overflow row 0xFFFFF000 + 0x2000
    // passes 32 bits and is held at 0xFFFFFFFF, where wrapping would give a mere 0x1000.
    const struct {
        const char* name;
        core::Bytes image;
        std::optional<std::uint32_t> want;
    } cases[] = {
        {"one byte", {0xE9}, std::nullopt},
        {"no magic at 0x8000", esp_image(0x9000, 0x20, {{0x10000, 0x100000, false}}), std::nullopt},
        {"one byte short of a whole first entry",
         [] {
             auto i = esp_image(0, 0x20, {{0x10000, 0x100000}});
             // The first entry fills 0x8000 to 0x801F, so this size leaves 31 of its 32 bytes.
             i.resize(0x801F);
             return i;
         }(),
         std::nullopt},
        {"exactly one entry", esp_image(0, 0x20, {{0x10000, 0x100000}}), 0x110000},
        {"the highest end, not the last",
         esp_image(0, 0x20, {{0x9000, 0x6000}, {0x200000, 0x600000}, {0x10000, 0x1000}}), 0x800000},
        {"ends at the first entry without the magic",
         esp_image(0, 0x20, {{0x9000, 0x6000}, {0x10000, 0x1000, false}, {0, 0x10000000}}), 0xF000},
        {"an overflowing entry counts as 0xFFFFFFFF", esp_image(0, 0x20, {{0x9000, 0x6000}, {0xFFFFF000, 0x2000}}),
         0xFFFFFFFF},
        {"an entry cut by the image's end is not read",
         [] {
             auto i = esp_image(0, 0x20, {{0x9000, 0x6000}, {0, 0x10000000}});
             // The second entry starts at 0x8020 and has 31 bytes here. Were it read, its end of
             // 0x10000000 would replace 0xF000.
             i.resize(0x8020 + 31);
             return i;
         }(),
         0xF000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(partition_table_extent(c.image), c.want);
    }
}

TEST(PartitionTableExtent, ReadsAtMost128Entries) {
    // 129 entries with the magic; only the 129th (at 0x9000) would raise it.
    std::vector<Partition> table(129, Partition{0x1000, 0x1000});
    // The end of 0x200000 proves that index 127 was read, since the filler entries end at 0x2000.
    table[127] = {0x100000, 0x100000};  // at 0x8FE0, the last one read
    table[128] = {0, 0x10000000};  // at 0x9000, past the 4 KB of the table
    EXPECT_EQ(partition_table_extent(esp_image(0, 0x20, table)), 0x200000u);
}

TEST(FlashSizeText, WholeMegabytesHalfToEven) {
    const struct {
        // One byte past 2.5 MB already rounds up to 3. 0xFFFFFFFF, one byte short of 4096 MB,
        // rounds up to it, which is how a clamped layout reads in the refusal text.
        std::uint64_t bytes;
        const char* want;
    } cases[] = {
        {4'194'304, "4 MB"}, {262'144, "0 MB"},  // 0.25
        {524'288, "0 MB"},  // 0.5: to the even 0
        {1'572'864, "2 MB"},  // 1.5: to the even 2
        {2'621'440, "2 MB"},  // 2.5: to the even 2
        {2'621'441, "3 MB"}, {0xFFFFFFFF, "4096 MB"}, {268'435'456, "256 MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(size_text(c.bytes), c.want);
    }
}

TEST(FlashProgress, PayloadAndPercent) {
    // A total of 0 gives 0.0 percent instead of a division by zero. The digits for 1 of 3 come
    // from dividing first and multiplying by 100 afterwards; 100 / 3 would end in other digits.
    EXPECT_EQ(core::compact(flash_progress_payload(FlashStage::connecting, 0, 0)),
              R"({"stage":"connecting","current":0,"total":0,"percent":0.0})");
    EXPECT_EQ(core::compact(flash_progress_payload(FlashStage::writing, 1, 3)),
              R"({"stage":"writing","current":1,"total":3,"percent":33.33333333333333})");
    EXPECT_EQ(core::compact(flash_progress_payload(FlashStage::writing, 5, 0)),
              R"({"stage":"writing","current":5,"total":0,"percent":0.0})");
    EXPECT_EQ(core::compact(flash_progress_payload(FlashStage::done, 7, 7)),
              R"({"stage":"done","current":7,"total":7,"percent":100.0})");
}

}  // namespace
}  // namespace qorvi::firmware_flash
