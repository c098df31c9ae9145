// The README's tables of failure messages against the engine's table of
// codes: every message the README lists (its placeholders filled in) gets the
// code and name of its row, and every message of the code table is in the
// README.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "error_codes.h"

namespace {

struct ReadmeRow {
    int code;
    std::string name;
    std::vector<std::string> messages;  // the quoted texts of the message column
};

// The rows "| CODE | `NAME` | MESSAGES | ..." of the README's tables.
std::vector<ReadmeRow> readme_rows() {
    std::ifstream file(VESPER_README_PATH);
    std::vector<ReadmeRow> rows;
    for (std::string line; std::getline(file, line);) {
        if (line.size() < 4 || line.compare(0, 2, "| ") != 0 || line[2] < '0' || line[2] > '9') continue;
        const size_t code_end = line.find(" | `", 2);
        if (code_end == std::string::npos) continue;
        const size_t name_end = line.find("` | ", code_end + 4);
        if (name_end == std::string::npos) continue;
        const size_t messages_end = line.find(" | ", name_end + 4);
        ReadmeRow entry{std::stoi(line.substr(2, code_end - 2)), line.substr(code_end + 4, name_end - code_end - 4), {}};
        const std::string column = line.substr(name_end + 4, messages_end - name_end - 4);
        for (size_t open = column.find('"'); open != std::string::npos;) {
            const size_t close = column.find('"', open + 1);
            if (close == std::string::npos) break;
            entry.messages.push_back(column.substr(open + 1, close - open - 1));
            open = column.find('"', close + 1);
        }
        rows.push_back(entry);
    }
    return rows;
}

// A README message as the engine writes it: placeholders get a value.
std::string filled(std::string message) {
    for (const char *placeholder : {"PATH", "NAME", "MIME", "N > M", "COUNT > 65536"}) {
        const size_t at = message.find(placeholder);
        if (at != std::string::npos) message.replace(at, std::strlen(placeholder), "x/y 1");
    }
    const size_t dots = message.find("...");
    if (dots != std::string::npos) message.replace(dots, 3, "the runtime's words");
    return message;
}

TEST(ErrorCodes, EveryReadmeMessageHasTheCodeAndNameOfItsRow) {
    const std::vector<ReadmeRow> rows = readme_rows();
    ASSERT_GE(rows.size(), 40u);
    for (const ReadmeRow &row : rows) {
        EXPECT_STREQ(vesper::error_code_name(row.code), row.name.c_str()) << row.code;
        if (row.code == VESPER_ERROR_OTHER) continue;
        ASSERT_FALSE(row.messages.empty()) << row.name;
        for (const std::string &message : row.messages) {
            EXPECT_EQ(vesper::error_code_of(filled(message)), row.code) << message;
        }
    }
}

TEST(ErrorCodes, EveryMessageOfTheTableIsInTheReadme) {
    std::set<std::string> listed;
    for (const ReadmeRow &row : readme_rows()) {
        for (const std::string &message : row.messages) listed.insert(filled(message));
    }
    size_t count = 0;
    const vesper::ErrorCodeRow *table = vesper::error_code_rows(&count);
    for (size_t index = 0; index < count; ++index) {
        const std::string text = table[index].message;
        bool found = false;
        for (const std::string &message : listed) {
            if (table[index].prefix ? message.compare(0, text.size(), text) == 0 : message == text) found = true;
        }
        EXPECT_TRUE(found) << text;
    }
}

TEST(ErrorCodes, RuntimeCallsEmptyAndUnknownTexts) {
    EXPECT_EQ(vesper::error_code_of(""), VESPER_OK);
    EXPECT_EQ(vesper::error_code_of("CreateSession encoder: Protobuf parsing failed."), VESPER_RUNTIME_CALL);
    EXPECT_EQ(vesper::error_code_of("decoder run: Non-zero status code"), VESPER_RUNTIME_CALL);
    // Our own messages that begin in ASCII are not runtime calls.
    EXPECT_EQ(vesper::error_code_of("logits 不是 float32"), VESPER_MODEL_OUTPUT);
    EXPECT_EQ(vesper::error_code_of("tokenizer.json 里找不到 vocab"), VESPER_TOKENIZER_INVALID);
    EXPECT_EQ(vesper::error_code_of("something else"), VESPER_ERROR_OTHER);
    EXPECT_EQ(vesper::error_code_of("模型路径为空 and more"), VESPER_ERROR_OTHER);
    EXPECT_STREQ(vesper::error_code_name(12345), "VESPER_ERROR_OTHER");
    EXPECT_STREQ(vesper_translator_error_code_name(VESPER_MODEL_OPEN), "VESPER_MODEL_OPEN");
}

}  // namespace
