/*
 * Pins down how lists and tables of key and value pairs rewrite a name in place. The small helpers
 * take the name by value, so each check can pass a literal and compare the returned copy. The list
 * forms follow the order of the pairs, while the hash forms must pick the longest matching key,
 * since a hash map gives no order to rely on. The plain-map overload and PrefixTable get the same
 * rows and must agree.
 */
#include "name_conversion/name_replace.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string by_name_map(std::string name, const NameMap& map) {
    replace_with_name_map(name, map);
    return name;
}

std::string by_prefix_list(std::string name, const NameMap& map) {
    replace_with_prefix_map(name, map);
    return name;
}

std::string by_prefix_hash(std::string name, const std::unordered_map<std::string, std::string>& map) {
    replace_with_prefix_map(name, map);
    return name;
}

std::string by_prefix_table(std::string name, const PrefixTable& table) {
    table.apply(name);
    return name;
}

}  // namespace

TEST(NameReplace, NameMapAppliesEveryPairInOrderOnce) {
    EXPECT_EQ(by_name_map("x.a.y", {{"a.", "b."}, {"b.", "c."}}), "x.c.y");  // the second pair sees the first's result
    EXPECT_EQ(by_name_map("a.a.", {{"a.", "b."}}), "b.a.");                  // first occurrence only
    EXPECT_EQ(by_name_map("name", {{"", "pre."}}), "pre.name");              // empty key matches at 0
    EXPECT_EQ(by_name_map("abc", {{"x", "y"}}), "abc");
    EXPECT_EQ(by_name_map("", {{"x", "y"}}), "");
}

TEST(NameReplace, PrefixListTakesFirstMatchingPair) {
    EXPECT_EQ(by_prefix_list("abc", {{"ab", "1"}, {"a", "2"}}), "1c");
    // "ab" also matches and is longer, but "a" is listed first, so the order of the list is the
    // priority.
    EXPECT_EQ(by_prefix_list("abc", {{"a", "2"}, {"ab", "1"}}), "2bc");
    EXPECT_EQ(by_prefix_list("abc", {{"b", "1"}}), "abc");  // only at the start
    EXPECT_EQ(by_prefix_list("ab", {{"abc", "1"}}), "ab");  // key longer than the name
    EXPECT_EQ(by_prefix_list("", {{"a", "1"}}), "");
    EXPECT_EQ(by_prefix_list("x", {{"", "p."}}), "p.x");
}

TEST(NameReplace, HashFormTakesLongestKeyWhateverTheStorageOrder) {
    // Both the plain-map overload and PrefixTable, with the overlapping keys inserted either way round.
    for (bool longer_first : {false, true}) {
        std::unordered_map<std::string, std::string> map;
        PrefixTable table;
        const std::pair<std::string, std::string> short_row{"te.", "S."}, long_row{"te.1.", "L."};
        // Both branches build a vector of the same type, and that temporary lives until the loop
        // ends.
        for (const auto& row : longer_first ? std::vector{long_row, short_row} : std::vector{short_row, long_row}) {
            map.insert(row);
            table.set(row.first, row.second);
        }
        EXPECT_EQ(by_prefix_hash("te.1.x", map), "L.x");
        EXPECT_EQ(by_prefix_table("te.1.x", table), "L.x");
        // "te.1." fails at the fourth character, so the lookup falls back to "te." and "2.x" is
        // kept.
        EXPECT_EQ(by_prefix_hash("te.2.x", map), "S.2.x");
        EXPECT_EQ(by_prefix_table("te.2.x", table), "S.2.x");
        EXPECT_EQ(by_prefix_hash("tex", map), "tex");
        EXPECT_EQ(by_prefix_table("tex", table), "tex");
        EXPECT_EQ(by_prefix_hash("", map), "");
        EXPECT_EQ(by_prefix_table("", table), "");
        EXPECT_EQ(by_prefix_table("te.", table), "S.");  // a key equal to the whole name
    }
}

TEST(NameReplace, PrefixTableSetOverwritesAndFinds) {
    PrefixTable table({{"a.", "1."}, {"a.b.", "2."}});
    table.set("a.", "3.");
    // Setting an existing key replaces its value, so the count stays at two.
    EXPECT_EQ(table.size(), 2u);
    ASSERT_NE(table.find("a."), nullptr);
    EXPECT_EQ(*table.find("a."), "3.");
    EXPECT_EQ(table.find("a.b"), nullptr);  // exact keys only
    EXPECT_EQ(by_prefix_table("a.x", table), "3.x");
    EXPECT_EQ(by_prefix_table("a.b.x", table), "2.x");
    std::string name = "zz";
    // With no matching key, apply returns false and must leave the name untouched.
    EXPECT_FALSE(table.apply(name));
    EXPECT_EQ(name, "zz");
}
