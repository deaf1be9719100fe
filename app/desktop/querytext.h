// Pieces of query text built from what the operator typed or picked.
#pragma once

#include <string>
#include <string_view>

// `text` as one string constant of the query language: between single quotes,
// with every single quote inside written twice.
std::string quotedLiteral(std::string_view text);
