// The engine tools' input lines: prefix, tab, text.
#include <gtest/gtest.h>

#include <sstream>

#include "engine_tool_input.h"

using vesper::testing::join_ids;
using vesper::testing::PrefixedLine;
using vesper::testing::read_prefixed_line;

TEST(EngineToolInput, LinesSplitAtTheFirstTabOnly) {
    // The third line starts with a tab and so has an empty prefix, the same result as a line
    // without a tab. The fourth keeps its second tab in the text, and the fifth has a prefix but
    // no text.
    std::istringstream in(">>de<<\tfour thousand\nno prefix here\n\tempty prefix\n>>zh<<\ta\tb\n>>de<<\t\n");
    const struct {
        const char *prefix, *text;
    } expected[] = {
        {">>de<<", "four thousand"}, {"", "no prefix here"}, {"", "empty prefix"}, {">>zh<<", "a\tb"}, {">>de<<", ""},
    };
    // One object serves all the reads, so a prefix left over from the line before would show.
    PrefixedLine line;
    for (const auto &want : expected) {
        ASSERT_TRUE(read_prefixed_line(in, line));
        EXPECT_EQ(line.prefix, want.prefix);
        EXPECT_EQ(line.text, want.text);
    }
    EXPECT_FALSE(read_prefixed_line(in, line));
}

TEST(EngineToolInput, ALastLineWithoutNewlineCounts) {
    std::istringstream in("x\ty");
    PrefixedLine line;
    // getline succeeds if it read characters before the end; only the next call fails.
    ASSERT_TRUE(read_prefixed_line(in, line));
    EXPECT_EQ(line.prefix, "x");
    EXPECT_EQ(line.text, "y");
    EXPECT_FALSE(read_prefixed_line(in, line));
}

TEST(EngineToolInput, IdsAreJoinedBySingleSpaces) {
    EXPECT_EQ(join_ids({}), "");
    EXPECT_EQ(join_ids({7}), "7");
    EXPECT_EQ(join_ids({0, 12, -1, 2147483647}), "0 12 -1 2147483647");
}
