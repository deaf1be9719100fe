/*
 * Copies the text byte by byte, doubling each quote: O'HARA becomes 'O''HARA'.
 */
#include "querytext.h"

std::string quotedLiteral(std::string_view text)
{
    std::string literal = "'";
    for (char c : text) {
        literal += c;
        if (c == '\'') {
            literal += '\'';
        }
    }
    literal += '\'';
    return literal;
}
