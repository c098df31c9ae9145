/*
 * Turns the wording of an error message into a numeric code, and a code into its printable name. A
 * message is tried against a fixed table of texts, then against the shape of a failed runtime
 * call, and ends as the general error if neither fits. The match is on exact bytes, so a message
 * reworded where it is raised loses its code until its row here changes too. Both tables are
 * constant and no state is kept between calls, so calls need no order or locking.
 */
#include "error_codes.h"

namespace vesper {

namespace {

// Longer prefixes before shorter ones that begin them.
constexpr ErrorCodeRow kRows[] = {
    // Arguments.
    {VESPER_INVALID_ARGUMENT, "模型路径为空", false},
    {VESPER_INVALID_ARGUMENT, "句柄或文本为空", false},
    {VESPER_INVALID_ARGUMENT, "模型数据为空: ", true},
    {VESPER_INVALID_ARGUMENT, "文本列表不是数组", false},
    {VESPER_INVALID_ARGUMENT, "批量文本过多: ", true},
    {VESPER_INVALID_ARGUMENT, "束宽超出范围: ", true},
    {VESPER_INVALID_ARGUMENT, "长度惩罚不是有限数", false},
    {VESPER_INVALID_ARGUMENT, "翻译选项无法读取: ", true},
    {VESPER_DESCRIPTOR_INVALID, "模型描述符无效: ", true},
    {VESPER_NO_MEMORY, "内存不足", false},
    // The runtime.
    {VESPER_RUNTIME_MISSING, "OrtGetApiBase 返回空", false},
    {VESPER_RUNTIME_MISSING, "运行时没有可用的 OrtApi", false},
    // The tokenizer.
    {VESPER_TOKENIZER_OPEN, "打不开分词器: ", true},
    {VESPER_TOKENIZER_OPEN, "分词器文件过大: ", true},
    {VESPER_TOKENIZER_INVALID, "tokenizer.json 里找不到 vocab", false},
    {VESPER_TOKENIZER_INVALID, "tokenizer.json 的 vocab 不是数组", false},
    {VESPER_TOKENIZER_INVALID, "vocab 条目不是 [piece, score]", false},
    {VESPER_TOKENIZER_INVALID, "vocab 条目的 piece 解析失败", false},
    {VESPER_TOKENIZER_INVALID, "vocab 条目的 score 解析失败", false},
    {VESPER_TOKENIZER_INVALID, "vocab 是空的", false},
    {VESPER_TOKENIZER_INVALID, "分词器的特殊词条超出模型词表: ", true},
    {VESPER_INVALID_ARGUMENT, "打开选项无法读取: ", true},
    // The model files.
    {VESPER_MODEL_OPEN, "打开模型失败: ", true},
    {VESPER_MODEL_OPEN, "读取模型失败: ", true},
    {VESPER_MODEL_SIZE, "模型长度异常: ", true},
    {VESPER_MODEL_EXTERNAL_DATA, "模型外部数据无效: ", true},
    {VESPER_MODEL_EXTERNAL_DATA, "打不开模型外部数据: ", true},
    {VESPER_MODEL_EXTERNAL_DATA, "读取模型外部数据失败: ", true},
    {VESPER_MODEL_EXTERNAL_DATA, "模型数据引用外部文件: ", true},
    // What the models declare and give.
    {VESPER_MODEL_INTERFACE, "解码器没有 logits 输出", false},
    {VESPER_MODEL_INTERFACE, "解码器没有 past_key_values 输入（需要 decoder_model_merged 导出）", false},
    {VESPER_MODEL_INTERFACE, "解码器的 logits 宽度为 0", false},
    {VESPER_MODEL_INTERFACE, "分词器词条数多于模型词表: ", true},
    {VESPER_MODEL_INTERFACE, "解码器有未知输入: ", true},
    {VESPER_MODEL_INTERFACE, "解码器只接受批量 1，不能束搜索", false},
    {VESPER_MODEL_OUTPUT, "logits 形状不是 [1, seq, vocab]", false},
    {VESPER_MODEL_OUTPUT, "logits 形状不是 [batch, seq, vocab]", false},
    {VESPER_MODEL_OUTPUT, "logits 不是 float32", false},
    {VESPER_MODEL_OUTPUT, "logits 全是 NaN 或无穷", false},
    {VESPER_MODEL_OUTPUT, "批量张量形状不符", false},
    // Translations.
    {VESPER_NOT_READY, "翻译引擎未就绪", false},
    {VESPER_EMPTY_RESULT, "翻译结果为空", false},
    {VESPER_EMPTY_RESULT, "文档中没有句子", false},
    {VESPER_INVALID_TEXT, "文本不是有效的 UTF-8: ", true},
    {VESPER_INVALID_TEXT, "文本含有 NUL 字符: ", true},
    {VESPER_TEXT_TOO_LONG, "文档过长: ", true},
    {VESPER_UNEXPECTED, "翻译异常: ", true},
    {VESPER_UNEXPECTED, "打开异常: ", true},
    {VESPER_STOPPED, "翻译已停止", false},
    {VESPER_CANCELLED, "翻译已取消", false},
    {VESPER_CLOSED, "句柄已关闭", false},
    // Audio: the text of the log line.
    {VESPER_PCM_FILE_OPEN, "打不开文件", false},
    {VESPER_PCM_SOURCE, "建 AVSource 失败", false},
    {VESPER_PCM_NO_AUDIO_TRACK, "文件里没有音频轨", false},
    {VESPER_PCM_UNSUPPORTED_CODEC, "建解码器失败 mime=", true},
    {VESPER_PCM_CODEC_START, "解码器启动失败", false},
    {VESPER_PCM_STALLED, "解码连续 ", true},
    {VESPER_PCM_CANCELLED, "读取已取消", false},
    {VESPER_PCM_BAD_OPTIONS, "选项无效: ", true},
};

// Pairs a code with its spelling, since C++ cannot print an enumerator's name by itself.
struct CodeName {
    VesperErrorCode code;
    const char *name;
};

// A code added to the enum needs an entry here as well: the compiler does not check for it, and
// without one the code is printed as VESPER_ERROR_OTHER.
constexpr CodeName kNames[] = {
    {VESPER_OK, "VESPER_OK"},
    {VESPER_ERROR_OTHER, "VESPER_ERROR_OTHER"},
    {VESPER_INVALID_ARGUMENT, "VESPER_INVALID_ARGUMENT"},
    {VESPER_NO_MEMORY, "VESPER_NO_MEMORY"},
    {VESPER_RUNTIME_MISSING, "VESPER_RUNTIME_MISSING"},
    {VESPER_RUNTIME_CALL, "VESPER_RUNTIME_CALL"},
    {VESPER_TOKENIZER_OPEN, "VESPER_TOKENIZER_OPEN"},
    {VESPER_TOKENIZER_INVALID, "VESPER_TOKENIZER_INVALID"},
    {VESPER_MODEL_OPEN, "VESPER_MODEL_OPEN"},
    {VESPER_MODEL_SIZE, "VESPER_MODEL_SIZE"},
    {VESPER_MODEL_EXTERNAL_DATA, "VESPER_MODEL_EXTERNAL_DATA"},
    {VESPER_MODEL_INTERFACE, "VESPER_MODEL_INTERFACE"},
    {VESPER_MODEL_OUTPUT, "VESPER_MODEL_OUTPUT"},
    {VESPER_NOT_READY, "VESPER_NOT_READY"},
    {VESPER_EMPTY_RESULT, "VESPER_EMPTY_RESULT"},
    {VESPER_UNEXPECTED, "VESPER_UNEXPECTED"},
    {VESPER_STOPPED, "VESPER_STOPPED"},
    {VESPER_CANCELLED, "VESPER_CANCELLED"},
    {VESPER_CLOSED, "VESPER_CLOSED"},
    {VESPER_DESCRIPTOR_INVALID, "VESPER_DESCRIPTOR_INVALID"},
    {VESPER_INVALID_TEXT, "VESPER_INVALID_TEXT"},
    {VESPER_TEXT_TOO_LONG, "VESPER_TEXT_TOO_LONG"},
    {VESPER_PCM_FILE_OPEN, "VESPER_PCM_FILE_OPEN"},
    {VESPER_PCM_SOURCE, "VESPER_PCM_SOURCE"},
    {VESPER_PCM_NO_AUDIO_TRACK, "VESPER_PCM_NO_AUDIO_TRACK"},
    {VESPER_PCM_UNSUPPORTED_CODEC, "VESPER_PCM_UNSUPPORTED_CODEC"},
    {VESPER_PCM_CODEC_START, "VESPER_PCM_CODEC_START"},
    {VESPER_PCM_STALLED, "VESPER_PCM_STALLED"},
    {VESPER_PCM_CANCELLED, "VESPER_PCM_CANCELLED"},
    {VESPER_PCM_BAD_OPTIONS, "VESPER_PCM_BAD_OPTIONS"},
};

// A failed runtime call's message: the call's name ("CreateSession
// encoder", "decoder run"), ": ", and the runtime's words.
bool names_runtime_call(std::string_view message) {
    // The first ": " ends the label, so later colons in the runtime's own words do no harm:
    // "decoder run: bad shape: 3" gives the label "decoder run".
    const size_t colon = message.find(": ");
    // An empty label, as in ": text", names no call.
    if (colon == 0 || colon == std::string_view::npos) return false;
    for (const char c : message.substr(0, colon)) {
        // Bytes of a Chinese character in UTF-8 are all outside these ranges, whether char is
        // signed or not, so a Chinese message with ": " in it is not taken for a runtime call.
        const bool label = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                           c == '_';
        if (!label) return false;
    }
    return true;
}

}  // namespace

// Rows are tried from the top and the first match wins, which is why their order matters.
VesperErrorCode error_code_of(std::string_view message) {
    // No message means no error; without this line an empty text would fall through to
    // VESPER_ERROR_OTHER.
    if (message.empty()) return VESPER_OK;
    for (const ErrorCodeRow &row : kRows) {
        const std::string_view text(row.message);
        // substr stops at the message's end, so a message shorter than the prefix simply fails to
        // match. A row that is not a prefix needs the whole text: "内存不足" matches, "内存不足: 1" does
        // not.
        if (row.prefix ? message.substr(0, text.size()) == text : message == text) return row.code;
    }
    // The looser test by shape comes after the table, so a listed text keeps its own code even if
    // it looks like a label and ": ".
    if (names_runtime_call(message)) return VESPER_RUNTIME_CALL;
    return VESPER_ERROR_OTHER;
}

// Takes a plain integer, so a value outside the enum is accepted and gets the fallback name. The
// result is a string literal: it is never null and must not be freed.
const char *error_code_name(int32_t code) {
    for (const CodeName &entry : kNames) {
        if (entry.code == code) return entry.name;
    }
    return "VESPER_ERROR_OTHER";
}

// Lends out the message table itself, for callers that walk every row. count is written without a
// check, so it must not be null; the array has no end marker, and only the count bounds it.
const ErrorCodeRow *error_code_rows(size_t *count) {
    *count = sizeof kRows / sizeof kRows[0];
    return kRows;
}

}  // namespace vesper
