// Scores are read alike whatever locale the host process or the calling
// thread has set: under a locale with a decimal comma, strtof itself reads
// "-3.5" as -3.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "runtime_support.h"
#include "test_files.h"
#include "vocab_builder.h"

namespace vesper {
namespace {

bool has_decimal_comma(const char *name) {
    const locale_t locale = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0)) return false;
    const bool comma = std::strcmp(nl_langinfo_l(RADIXCHAR, locale), ",") == 0;
    freelocale(locale);
    return comma;
}

// The name of a locale whose decimal separator is a comma; "" when none can
// be had. Without an installed one, one is made from the C library's locale
// sources into the scratch folder (no root needed) and LOCPATH points there.
std::string comma_locale() {
    for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE", "fr_FR"}) {
        if (has_decimal_comma(name)) return name;
    }
    const std::string dir = testing::scratch_dir() + "/locales";
    mkdir(dir.c_str(), 0700);
    const std::string target = dir + "/de_DE.UTF-8";
    const testing::ChildOutcome made = testing::run_in_child(
        [&]() -> std::string {
            // Its output would only repeat what the check below finds.
            const int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            execlp("localedef", "localedef", "-i", "de_DE", "-f", "UTF-8", target.c_str(), static_cast<char *>(nullptr));
            return "no localedef";
        },
        120);
    if (!made.finished || made.text == "no localedef") return "";
    setenv("LOCPATH", dir.c_str(), 1);
    return has_decimal_comma("de_DE.UTF-8") ? "de_DE.UTF-8" : "";
}

std::unique_ptr<Translator> load(const std::string &path) {
    auto t = std::make_unique<Translator>();
    if (!load_vocabulary(*t, path.c_str())) ADD_FAILURE() << path << ": " << last_error();
    return t;
}

// Equal bit for bit, NaN included.
void expect_same_scores(const Translator &expected, const Translator &got, const char *where) {
    ASSERT_EQ(got.scores.size(), expected.scores.size()) << where;
    EXPECT_EQ(std::memcmp(got.scores.data(), expected.scores.data(), expected.scores.size() * sizeof(float)), 0)
        << where;
    EXPECT_EQ(got.min_score, expected.min_score) << where;
    EXPECT_EQ(got.pieces, expected.pieces) << where;
}

TEST(Locale, ScoresAreReadAsInTheCLocaleUnderADecimalComma) {
    const std::string name = comma_locale();
    if (name.empty()) {
        GTEST_SKIP() << "no locale with a decimal comma: none is installed, and localedef could not make "
                        "de_DE.UTF-8 (Debian's locales package has its sources)";
    }
    const std::string bundled = testing::model_file("tokenizer.json");
    // Written in the C locale, before any other is set.
    const std::string handmade = testing::write_file(
        "comma_scores.json", testing::tokenizer_json({{"</s>", 0}, {"a", -3.5f}, {"b", 1.25e-3f}, {"c", -0.0625f},
                                                      {"d", 7}, {"e", -12345.678f}, {"f", 3.4e38f}}));

    // Read in the C locale, as the scores are written.
    const auto bundled_c = load(bundled);
    const auto handmade_c = load(handmade);
    EXPECT_EQ(handmade_c->scores[1], -3.5f);
    EXPECT_EQ(handmade_c->scores[2], 1.25e-3f);
    size_t fractional = 0;
    for (const float score : bundled_c->scores) fractional += score != std::floor(score);
    EXPECT_GT(fractional, bundled_c->scores.size() / 2) << "a misread fraction would not show";

    // The whole process in the comma locale.
    const std::string saved = setlocale(LC_ALL, nullptr);
    ASSERT_NE(setlocale(LC_ALL, name.c_str()), nullptr) << name;
    EXPECT_EQ(std::strtof("-3.5", nullptr), -3.0f) << "strtof itself is not misled here";
    const auto bundled_process = load(bundled);
    const auto handmade_process = load(handmade);
    setlocale(LC_ALL, saved.c_str());
    expect_same_scores(*bundled_c, *bundled_process, "bundled, process locale");
    expect_same_scores(*handmade_c, *handmade_process, "handmade, process locale");

    // The calling thread alone in the comma locale; the engine leaves it so.
    const locale_t comma = newlocale(LC_ALL_MASK, name.c_str(), static_cast<locale_t>(0));
    ASSERT_NE(comma, static_cast<locale_t>(0));
    const locale_t previous = uselocale(comma);
    EXPECT_EQ(std::strtof("-3.5", nullptr), -3.0f);
    const auto bundled_thread = load(bundled);
    const auto handmade_thread = load(handmade);
    EXPECT_EQ(uselocale(static_cast<locale_t>(0)), comma);
    EXPECT_EQ(std::strtof("-3.5", nullptr), -3.0f);
    uselocale(previous);
    freelocale(comma);
    expect_same_scores(*bundled_c, *bundled_thread, "bundled, thread locale");
    expect_same_scores(*handmade_c, *handmade_thread, "handmade, thread locale");
}

}  // namespace
}  // namespace vesper
