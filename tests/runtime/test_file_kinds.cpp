// Paths that are not regular files, and tokenizers too large to read: open
// refuses them at once, where a FIFO would block it for ever and a device
// would be read until memory ran out. Every case runs in a child process with
// a deadline and a memory cap, so that such a path fails the test instead of
// hanging it or exhausting the machine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime_support.h"
#include "test_files.h"

namespace vesper {
namespace {

using testing::fixture_file;

std::string make_fifo(const std::string &name) {
    const std::string path = testing::scratch_dir() + "/" + name;
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0600) != 0) return "";
    return path;
}

// A file of the given size whose bytes are all zero, made without writing them.
std::string make_sparse(const std::string &name, off_t size) {
    const std::string path = testing::write_file(name, "");
    if (truncate(path.c_str(), size) != 0) return "";
    return path;
}

// Opens an engine in a child process and returns the last error there ("" for
// an engine that opened).
testing::ChildOutcome open_in_child(const std::string &encoder, const std::string &decoder,
                                    const std::string &tokenizer) {
    return testing::run_in_child([&] {
        VesperTranslator *engine =
            vesper_translator_open(encoder.c_str(), decoder.c_str(), tokenizer.c_str(), nullptr, 1);
        const std::string error = engine != nullptr ? "" : vesper_translator_last_error();
        vesper_translator_close(engine);
        return error;
    });
}

struct Case {
    const char *what;
    std::string encoder, decoder, tokenizer, message;
};

void expect_outcomes(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        const testing::ChildOutcome outcome = open_in_child(c.encoder, c.decoder, c.tokenizer);
        EXPECT_TRUE(outcome.finished) << c.what << ": " << outcome.failure;
        EXPECT_EQ(outcome.text, c.message) << c.what;
    }
}

TEST(FileKinds, TokenizerThatIsNoRegularFileIsRefused) {
    const std::string encoder = fixture_file("encoder_ok.onnx");
    const std::string decoder = fixture_file("decoder_script_long.onnx");
    const std::string fifo = make_fifo("tokenizer.fifo");
    ASSERT_FALSE(fifo.empty()) << "mkfifo failed";
    const std::string dir = testing::scratch_dir();
    const std::string link = dir + "/tokenizer_link.json";
    unlink(link.c_str());
    ASSERT_EQ(symlink(fixture_file("tokenizer_tiny.json").c_str(), link.c_str()), 0);
    expect_outcomes({
        {"a FIFO", encoder, decoder, fifo, "打不开分词器: " + fifo},
        {"a directory", encoder, decoder, dir, "打不开分词器: " + dir},
        {"/dev/zero", encoder, decoder, "/dev/zero", "打不开分词器: /dev/zero"},
        {"/dev/urandom", encoder, decoder, "/dev/urandom", "打不开分词器: /dev/urandom"},
        {"/dev/null", encoder, decoder, "/dev/null", "打不开分词器: /dev/null"},
        // The tokenizer is read before any model.
        {"a FIFO before a bad model", fifo, fifo, fifo, "打不开分词器: " + fifo},
        // A link to a regular file is the file.
        {"a link to a regular file", encoder, decoder, link, ""},
    });
}

TEST(FileKinds, TokenizerLargerThan256MiBIsRefusedUnread) {
    const std::string encoder = fixture_file("encoder_ok.onnx");
    const std::string decoder = fixture_file("decoder_script_long.onnx");
    const std::string at_cap = make_sparse("at_cap.json", off_t{256} << 20);
    const std::string over_cap = make_sparse("over_cap.json", (off_t{256} << 20) + 1);
    ASSERT_FALSE(at_cap.empty() || over_cap.empty()) << "cannot make sparse files here";
    expect_outcomes({
        // 256 MiB of zero bytes are read, and hold no vocab.
        {"256 MiB", encoder, decoder, at_cap, "tokenizer.json 里找不到 vocab"},
        {"256 MiB and a byte", encoder, decoder, over_cap, "分词器文件过大: " + over_cap},
    });
}

TEST(FileKinds, ModelThatIsNoRegularFileIsRefused) {
    const std::string encoder = fixture_file("encoder_ok.onnx");
    const std::string decoder = fixture_file("decoder_script_long.onnx");
    const std::string tokenizer = fixture_file("tokenizer_tiny.json");
    const std::string fifo = make_fifo("model.fifo");
    ASSERT_FALSE(fifo.empty()) << "mkfifo failed";
    const std::string dir = testing::scratch_dir();
    std::vector<Case> cases;
    for (const auto &[what, path] : {std::pair<const char *, std::string>{"a FIFO", fifo},
                                     {"a directory", dir},
                                     {"/dev/zero", "/dev/zero"},
                                     {"/dev/urandom", "/dev/urandom"}}) {
        cases.push_back({what, path, decoder, tokenizer, "打开模型失败: " + path});
        cases.push_back({what, encoder, path, tokenizer, "打开模型失败: " + path});
    }
    // The encoder is read first.
    cases.push_back({"both FIFOs", fifo, fifo, tokenizer, "打开模型失败: " + fifo});
    cases.push_back({"regular files", encoder, decoder, tokenizer, ""});
    expect_outcomes(cases);
}

// protobuf parses at most 2^31 - 1 bytes.
TEST(FileKinds, ModelLargerThan2GiBIsRefusedUnread) {
    const std::string at_limit = make_sparse("at_limit.onnx", off_t{2} << 30);
    const std::string over_cap = make_sparse("over_cap.onnx", (off_t{2} << 30) + 1);
    if (at_limit.empty() || over_cap.empty()) GTEST_SKIP() << "cannot make a sparse file of 2 GiB here";
    expect_outcomes({
        {"2 GiB", at_limit, fixture_file("decoder_script_long.onnx"), fixture_file("tokenizer_tiny.json"),
         "模型长度异常: " + at_limit},
        {"2 GiB and a byte", over_cap, fixture_file("decoder_script_long.onnx"), fixture_file("tokenizer_tiny.json"),
         "模型长度异常: " + over_cap},
    });
}

}  // namespace
}  // namespace vesper
