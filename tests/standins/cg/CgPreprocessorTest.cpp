// The Cg layer's preprocessor on its own, beside the system's C
// preprocessor: where a text is plain C preprocessing, both must leave the
// same tokens and warn of the same lines.

#include "standins/cg/Preprocessor.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

const kivo::cg::PreprocessorBounds kBounds = {250000, 10000, 256};

// The tokens our preprocessor leaves of `text`, one blank between two,
// without the directives it hands on to the front end (`#line`).
std::string tokensOf(const std::string& text, std::string& listing) {
    kivo::cg::Preprocessed result;
    EXPECT_TRUE(kivo::cg::preprocess(text, "", "program", kBounds, result, listing)) << listing;
    std::string out = result.text;
    std::replace(out.begin(), out.end(), '\r', '\n');
    std::istringstream lines(out);
    std::string line, joined;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        if (words >> word && word[0] == '#')
            continue;
        for (; words; words >> word)
            joined += (joined.empty() ? "" : " ") + word;
    }
    return joined;
}

// "line: what" of each warning of the kinds both preprocessors give.
std::set<std::string> warnings(const std::string& text, const std::regex& pattern) {
    std::set<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
        found.insert((*it)[1].str() + ": " + (*it)[2].str());
    return found;
}

struct Row {
    const char* name;
    std::string text;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

std::vector<Row> rows() {
    return {
        // The line after `#line N` is line N, also for a number a macro makes.
        {"LineDirective",
         "#line 100\n#if __LINE__ == 100\nnext_is_100\n#else\nnext_is_not_100\n#endif\n"
         "#define N 200\n#line N\n#if __LINE__ == 200 && __LINE__ != 201\nnext_is_200\n#else\nnext_is_not_200\n#endif\n"
         // A directive continued on the next line: the line after its end.
         "#line \\\n300\n#if __LINE__ == 300\nnext_is_300\n#else\nnext_is_not_300\n#endif\n"},
        // `defined` that a macro makes, its operand not expanded.
        {"DefinedMadeByAMacro",
         "#define X 0\n#define HAS_X defined(X)\n#define HAS_Y defined Y\n"
         "#if HAS_X\nx\n#else\nnot_x\n#endif\n#if HAS_Y\ny\n#else\nnot_y\n#endif\n"
         "#undef X\n#if HAS_X || !defined X && defined(HAS_Y)\nx_again\n#else\nnot_x_again\n#endif\n"},
        {"CharacterConstants",
         R"(#if 'A' == 65 && '\n' == 10 && '\x41' == 'A' && '\101' == 65 && '\\' == 92 && '\'' == 39 && '"' == 34)"
         "\nplain\n#else\nnot_plain\n#endif\n"
         R"(#if '\xff' < 0 && '\377' == -1 && '\0' == 0 && 'ab' == 24930)"
         "\nsigned_and_multi\n#else\nnot_signed_and_multi\n#endif\n"},
        {"UsualArithmeticConversions",
         "#if -1 > 0u\nminus_one_above\n#else\nminus_one_below\n#endif\n"
         "#if (0 ? 1u : -1) > 0 && 1u - 2 > 0 && -1 / 2u > 1 && 0xffffffffffffffff == -1 && 0x8000000000000000 > 0\n"
         "unsigned\n#else\nnot_unsigned\n#endif\n"
         "#if -1 < 0 && (-7 / 2) == -3 && (-7 % 2) == -1 && (-1 >> 1) == -1 && (1U << 63) > 0 && 3 * -2L < 0\n"
         "signed\n#else\nnot_signed\n#endif\n"},
        // `!`, comparisons, `&&` and `||` give a signed int, whatever their
        // operands; `-` and `~` keep an unsigned operand unsigned.
        {"TypesOfResults",
         "#if !0u - 2 < 0 && (1u < 2) - 2 < 0 && (0u == 0) - 2 < 0 && (1u && 1u) - 2 < 0 && (0u || 1u) - 2 < 0\n"
         "signed_results\n#else\nnot_signed_results\n#endif\n#if -1u > 0 && ~0u > 0\nunsigned_results\n#else\n"
         "not_unsigned_results\n#endif\n"},
        {"ShiftsPastTheWidthOrNegative",
         "#if (1 << 64) == 0 && (8 << -2) == 2 && (-1 >> 70) == -1 && (16 >> -1) == 32 && (1u >> 64) == 0\n"
         "shifts\n#else\nnot_shifts\n#endif\n"},
        // A division by zero that C never evaluates is none.
        {"UnevaluatedOperands",
         "#if 0 && (1 / 0)\na\n#elif 1 || 1 / 0\nb\n#endif\n#if 0 ? 1 / 0 : 2\nc\n#endif\n"
         "#if 1 ? 2 : 1 % 0\nd\n#endif\n#if (0 && 1 / 0) || (1 || 2 % 0)\ne\n#endif\n"},
        // Taken with a warning, but not in a group left out.
        {"ExtraTokensAfterDirectives",
         "#define P\n#ifdef P;\na\n#else junk\nb\n#endif x\n#ifndef Q junk\nc\n#endif\n#undef P junk\n"
         "#ifdef P\nd\n#endif\n#if 0\n#ifdef Q;\n#else x\n#endif y\n#endif\n"},
        // The examples of C's own standard: rescanning, a macro not
        // expanding in its own replacement, empty arguments.
        {"Rescanning",
         "#define x 3\n#define f(a) f(x * (a))\n#undef x\n#define x 2\n#define g f\n#define z z[0]\n"
         "#define h g(~\n#define m(a) a(w)\n#define w 0,1\n#define t(a) a\n#define p() int\n#define q(x) x\n"
         "#define r(x,y) x ## y\nf(y+1) + f(f(z)) % t(t(g)(0) + t)(1);\ng(x+(3,4)-w) | h 5) & m\n(f)^m(m);\n"
         "p() i[q()] = { q(1), r(2,3), r(4,), r(,5), r(,) };\n"},
        {"StringizingAndPasting",
         "#define str(s) # s\n#define xstr(s) str(s)\n#define INCFILE(n) vers ## n\n#define glue(a, b) a ## b\n"
         "#define HIGHLOW \"hello\"\nxstr(INCFILE(2).h)\nstr(strncmp(\"abc\\0d\", \"abc\", '\\4') == 0)\n"
         "glue(HIGH, LOW);\n"},
    };
}

class CgPreprocessorBesideC : public ::testing::TestWithParam<Row> {};

TEST_P(CgPreprocessorBesideC, LeavesTheTokensAndWarningsOfCpp) {
    const Row& row = GetParam();
    kivo::test::ProgramOptions options;
    options.input = row.text;
    const kivo::test::ProcessResult cpp = kivo::test::runProgram({"cpp", "-P"}, options);
    ASSERT_EQ(cpp.exitCode, 0) << cpp.err;
    std::string listing, cppListing;
    const std::string ours = tokensOf(row.text, listing);
    // cpp's output read by ours again: the same tokens, spaced the same.
    EXPECT_EQ(ours, tokensOf(cpp.out, cppListing));
    EXPECT_NE(ours, "");
    EXPECT_EQ(warnings(listing, std::regex("WARNING: program:(\\d+): .* : ([^\\n]*)")),
              warnings(cpp.err, std::regex("<stdin>:(\\d+):\\d+: warning: ((?:extra tokens|multi-character)[^\\[\\n]*[^ \\[\\n])")))
        << listing << "\ncpp:\n"
        << cpp.err;
}

INSTANTIATE_TEST_SUITE_P(Texts, CgPreprocessorBesideC, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// What C refuses stays refused: a division by zero that is evaluated. The
// warnings before the error stay in the listing.
TEST(CgPreprocessorConditions, AnEvaluatedDivisionByZeroIsAnError) {
    const std::string error = "ERROR: program:1: '#if' : division by zero\n";
    struct Row {
        const char* text;
        std::string listing;
    } rows[] = {
        {"#if 1 && 1 / 0\n#endif\n", error},
        {"#if 0 || 2 % 0\n#endif\n", error},
        {"#if 1 ? 1 / 0 : 0\n#endif\n", error},
        {"#if 0 ? 0 : 1u / 0\n#endif\n", error},
        {"#ifdef P;\n#endif\n#if 1 / 0\n#endif\n",
         "WARNING: program:1: '#ifdef' : extra tokens at end of #ifdef directive\n"
         "ERROR: program:3: '#if' : division by zero\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        kivo::cg::Preprocessed result;
        std::string listing;
        EXPECT_FALSE(kivo::cg::preprocess(row.text, "", "program", kBounds, result, listing));
        EXPECT_EQ(listing, row.listing);
    }
}

} // namespace
