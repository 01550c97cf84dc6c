#pragma once

#include <string>

namespace kivo {
namespace cg {

struct PreprocessorBounds {
    // Tokens that macro expansion may make in all (each replacement, each
    // argument read, counted as it is made): past it the source is refused.
    long long macroTokens;
    // Output tokens between two of `;`, `,`, `{`, `}`: past it the output
    // stops, since no statement may hold that many.
    int statementTokens;
    // Macro calls inside the arguments of macro calls, and brackets and
    // operators in an `#if`: each level recurses once.
    int nesting;
};

struct Preprocessed {
    std::string text;
    // The line where the output stopped because a statement had more than
    // `statementTokens` tokens; 0 when it did not stop.
    int stoppedAt = 0;
};

// Carries out the directives of `source` and expands its macros, after
// those that `predefined` (a text of `#define` lines) defines. The text
// keeps each token on the line the front end numbers it, so the listing
// names the lines of the source; it holds no directive but those the front
// end carries out without macros (`#line`, `#pragma`, `#error`, `#include`,
// `#version`, `#extension` and unknown ones, which it reports). On failure
// returns false with a line of the listing.
bool preprocess(const std::string& source, const std::string& predefined, const std::string& sourceName,
                const PreprocessorBounds& bounds, Preprocessed& result, std::string& listing);

} // namespace cg
} // namespace kivo
