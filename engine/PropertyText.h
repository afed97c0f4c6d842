#pragma once
// The shared syntax of property and capability strings: pairs written key "=" value ";",
// capability values listing alternatives separated by "|".  Numbers in them are always
// written and read in the C locale.
#include <string>
#include <string_view>

namespace proptext {

// ASCII upper case (the strings are ASCII keys and numbers; other bytes pass unchanged).
std::string Upper(std::string_view s);
// Removes spaces, tabs, carriage returns and line feeds from both ends.
std::string Trim(std::string_view s);
// Takes the next token: drops leading delimiter characters; false when nothing is left.  The
// token runs to the next delimiter (or the end); `text` keeps what follows that delimiter.
bool NextToken(std::string& text, std::string_view delims, std::string& token);
// Splits a token at its first "=" into a trimmed, upper-cased key and value.  A token without
// "=" gives an empty key and value.
void SplitPair(std::string_view token, std::string& key, std::string& value);
// The value of `key` in a property string: the text after the first occurrence of KEY= (a plain
// substring search, so a key also finds a longer key that ends with it) up to the next ";".
std::string FindValue(std::string_view props, std::string_view key);

}  // namespace proptext
