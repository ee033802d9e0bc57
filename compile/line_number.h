#pragma once
// Reading the line number of a "name(line) text" message, shared by the
// preprocessor bridge and the compile-result parsing.
#include <string>

namespace korvo::compile {

// The decimal integer at the start of `text` (leading blanks and a sign
// allowed, anything after the digits ignored); -1 when there is none or it
// does not fit a 32-bit signed integer.
int readLineNumber(const std::string& text);

// Splits a "name(line) text" message at its first "(" and first ")": the line
// read from between them (to the end when ")" comes first) and the text from
// two characters after ")" (the whole message when it ends right after ")").
// The result is UTF-8: a message that is not is read as Latin-1.
// Without "(" or ")" the line is -1 and the text is the whole message.
void splitPositionMessage(const std::string& whole, int& line, std::string& message);

}  // namespace korvo::compile
