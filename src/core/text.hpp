// Small text helpers: white-space trimming, comma lists, UTF-8 checks and shell quoting.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace hd {

// `s` without white space at either end. White space is Unicode's, in UTF-8: the ASCII
// blanks and controls \t \n \v \f \r, and U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
std::string_view trimSpace(std::string_view s);

// `s` without the ASCII blanks and controls \t \n \v \f \r at either end.
std::string_view trimASCIISpace(std::string_view s);

// `s` with the ASCII letters A-Z in lower case; every other byte as it is.
std::string toLowerASCII(std::string_view s);

// `s` split at every comma, each part trimmed, empty parts dropped; order and duplicates kept.
std::vector<std::string> splitCommaList(std::string_view s);

// Length of the valid UTF-8 sequence starting at s[i] (1 for ASCII), or 0 when the bytes
// there are not one (overlong forms, surrogates and values above U+10FFFF included).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);

// The characters of `s` as its reader counts them: each valid UTF-8 sequence one, each byte
// that starts none one as well.
std::size_t utf8Characters(std::string_view s);

// `s` as valid UTF-8: each byte that starts no valid sequence becomes U+FFFD.
std::string toValidUTF8(std::string_view s);

// Whether `s` holds a control character: C0, DEL, or C1 (U+0080..U+009F) in UTF-8. Such a
// byte splits or ends a line of whatever file or command line the text lands in.
bool hasControlCharacter(std::string_view s);

// The plain path characters: ASCII letters, digits and "._-/~" only, no ".." anywhere, and no
// segment that is "." or empty ("//"; one leading or trailing "/" is no segment). A reader
// that takes it for a file-system path finds no second spelling of the same place and no
// way out of where it starts; no length bound and no leading "/" required.
bool isPlainPathText(std::string_view s);

// `s` as one word of a POSIX shell command line: enclosed in single quotes, each single
// quote inside written as '\''. The shell expands nothing inside, so any bytes pass through
// as they are (an empty `s` gives '').
std::string shellQuote(std::string_view s);

}  // namespace hd
