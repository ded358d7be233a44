// The README's family table against the version table: every version with a row of traits is named
// in exactly one family row of the README, every name there is a version, and no README row holds
// versions of two families. Names are read from the trait table, never written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "model_version/model_version_traits.h"

namespace {

// The header that opens the family table; the first two cells are the family and its versions.
constexpr const char* kTableHeader = "| Family | Versions |";

struct TableRow {
    std::string line;
    size_t cells = 0;                   // the row's cell count
    std::vector<std::string> versions;  // the backticked names of the second cell
};

struct TableCheck {
    bool found = false;
    std::vector<std::string> missing;   // versions of the trait table no row names
    std::vector<std::string> unknown;   // names in the README that are no version
    std::vector<std::string> repeated;  // versions named by more than one row
    std::vector<std::string> mixed;     // rows that hold versions of two families
    std::vector<std::string> empty;     // rows that name no version
    std::vector<std::string> ragged;    // rows with another cell count than the header
    bool ok() const {
        return found && missing.empty() && unknown.empty() && repeated.empty() && mixed.empty() && empty.empty() &&
               ragged.empty();
    }
};

std::vector<std::string> split_cells(const std::string& line) {
    std::vector<std::string> cells;
    std::string cell;
    for (size_t i = 1; i < line.size(); ++i) {  // past the leading '|'
        if (line[i] == '|') {
            cells.push_back(cell);
            cell.clear();
        } else {
            cell += line[i];
        }
    }
    return cells;
}

std::vector<std::string> backticked(const std::string& text) {
    std::vector<std::string> names;
    size_t pos = 0;
    while ((pos = text.find('`', pos)) != std::string::npos) {
        const size_t end = text.find('`', pos + 1);
        if (end == std::string::npos) {
            break;
        }
        names.push_back(text.substr(pos + 1, end - pos - 1));
        pos = end + 1;
    }
    return names;
}

// The rows of the family table (the separator line skipped); found false when there is no table.
std::vector<TableRow> family_rows(const std::string& readme, bool* found, size_t* header_cells) {
    std::vector<TableRow> rows;
    std::istringstream in(readme);
    std::string line;
    *found = false;
    while (std::getline(in, line)) {
        if (!*found) {
            *found = line.rfind(kTableHeader, 0) == 0;
            *header_cells = split_cells(line).size();
            continue;
        }
        if (line.empty() || line[0] != '|') {
            break;
        }
        if (line.rfind("|---", 0) == 0) {
            continue;
        }
        const std::vector<std::string> cells = split_cells(line);
        rows.push_back({line, cells.size(), cells.size() > 1 ? backticked(cells[1]) : std::vector<std::string>{}});
    }
    return rows;
}

// The versions of the trait table that have a row of their own, by name, with their family.
std::map<std::string, ModelFamily> known_versions() {
    std::map<std::string, ModelFamily> names;
    for (const ModelVersionTraits& row : tavrin::detail::kVersionRows) {
        if (row.known()) {
            names.emplace(row.name, row.family);
        }
    }
    return names;
}

TableCheck check_family_table(const std::string& readme) {
    TableCheck check;
    const std::map<std::string, ModelFamily> versions = known_versions();
    size_t header_cells = 0;
    const std::vector<TableRow> rows = family_rows(readme, &check.found, &header_cells);
    std::map<std::string, int> named;
    for (const TableRow& row : rows) {
        if (row.versions.empty()) {
            check.empty.push_back(row.line);
        }
        if (row.cells != header_cells) {
            check.ragged.push_back(row.line);
        }
        std::set<ModelFamily> families;
        for (const std::string& name : row.versions) {
            auto it = versions.find(name);
            if (it == versions.end()) {
                check.unknown.push_back(name);
                continue;
            }
            families.insert(it->second);
            if (++named[name] == 2) {
                check.repeated.push_back(name);
            }
        }
        if (families.size() > 1) {
            check.mixed.push_back(row.line);
        }
    }
    for (const auto& [name, family] : versions) {
        if (named.count(name) == 0) {
            check.missing.push_back(name);
        }
    }
    return check;
}

std::string join(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : "; ") + item;
    }
    return text.empty() ? "none" : text;
}

bool read_readme(std::string* text) {
    std::ifstream file(std::string(TAVRIN_SOURCE_DIR) + "/README.md", std::ios::binary);
    if (!file) {
        return false;
    }
    std::ostringstream buffer;
    buffer << file.rdbuf();
    *text = buffer.str();
    return true;
}

// Replaces the first line that starts with `prefix` (whole line) by `replacement` (may be empty).
std::string replace_line(const std::string& text, const std::string& prefix, const std::string& replacement) {
    const size_t start = text.find("\n" + prefix);
    if (start == std::string::npos) {
        return text;
    }
    const size_t end = text.find('\n', start + 1);
    const std::string line = replacement.empty() ? "" : replacement + "\n";
    return text.substr(0, start + 1) + line + text.substr(end == std::string::npos ? text.size() : end + 1);
}

class ReadmeFamilies : public ::testing::Test {
protected:
    void SetUp() override {
        if (!read_readme(&readme_)) {
            GTEST_SKIP() << "README.md not found under " << TAVRIN_SOURCE_DIR;
        }
        size_t header_cells = 0;
        rows_ = family_rows(readme_, &found_, &header_cells);
        ASSERT_TRUE(found_) << "no table opening with \"" << kTableHeader << "\" in README.md";
        ASSERT_GE(rows_.size(), 2u);
    }
    std::string readme_;
    std::vector<TableRow> rows_;
    bool found_ = false;
};

TEST_F(ReadmeFamilies, EveryVersionOfTheTraitTableHasOneRow) {
    const TableCheck check = check_family_table(readme_);
    EXPECT_TRUE(check.missing.empty()) << "versions without a README family row: " << join(check.missing);
    EXPECT_TRUE(check.unknown.empty()) << "README names that are no version of the trait table: "
                                       << join(check.unknown);
    EXPECT_TRUE(check.repeated.empty()) << "versions named by two README rows: " << join(check.repeated);
    EXPECT_TRUE(check.mixed.empty()) << "README rows holding two families: " << join(check.mixed);
    EXPECT_TRUE(check.empty.empty()) << "README rows naming no version: " << join(check.empty);
    EXPECT_TRUE(check.ragged.empty()) << "README rows with another cell count than the header: " << join(check.ragged);
}

// The check's reach: each fault it is there for, made in a copy of the README, is reported.
TEST_F(ReadmeFamilies, CheckReportsEachKindOfFault) {
    const TableRow& first = rows_.front();
    ASSERT_FALSE(first.versions.empty());
    const std::map<std::string, ModelFamily> versions = known_versions();

    // A family's row deleted: its versions are missing.
    const TableCheck dropped = check_family_table(replace_line(readme_, first.line, ""));
    EXPECT_FALSE(dropped.ok());
    for (const std::string& name : first.versions) {
        EXPECT_NE(std::find(dropped.missing.begin(), dropped.missing.end(), name), dropped.missing.end()) << name;
    }

    // A name that no version has.
    const std::string stale = first.versions.front() + " (withdrawn)";
    const TableCheck renamed =
        check_family_table(replace_line(readme_, first.line, first.line + "\n| x | `" + stale + "` | | | | |"));
    EXPECT_EQ(renamed.unknown, std::vector<std::string>{stale});

    // A version of another family added to the first row: named twice and the row mixed.
    std::string other;
    for (const TableRow& row : rows_) {
        for (const std::string& name : row.versions) {
            auto it = versions.find(name);
            if (other.empty() && it != versions.end() && it->second != versions.at(first.versions.front())) {
                other = name;
            }
        }
    }
    ASSERT_FALSE(other.empty());
    const size_t cut = first.line.find('|', first.line.find('|', 1) + 1);  // the end of the versions cell
    ASSERT_NE(cut, std::string::npos);
    const std::string mixed_line = first.line.substr(0, cut) + ", `" + other + "` " + first.line.substr(cut);
    const TableCheck mixed = check_family_table(replace_line(readme_, first.line, mixed_line));
    EXPECT_EQ(mixed.repeated, std::vector<std::string>{other});
    EXPECT_EQ(mixed.mixed.size(), 1u);

    // A row that lost its last cell.
    const std::string cut_line = first.line.substr(0, first.line.rfind('|', first.line.size() - 2) + 1);
    EXPECT_EQ(check_family_table(replace_line(readme_, first.line, cut_line)).ragged.size(), 1u);

    // A row without versions, and no table at all.
    EXPECT_EQ(check_family_table(replace_line(readme_, first.line, first.line + "\n| x | none | | | | |")).empty.size(),
              1u);
    EXPECT_FALSE(check_family_table(replace_line(readme_, kTableHeader, "")).found);
}

}  // namespace
