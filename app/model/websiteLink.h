// Where a company's (or the maker's) website value leads. Operators type
// websites as they read them, often without a scheme ("www.example.com"); as
// a link such a value would be an address relative to the page that shows it.
#pragma once

#include <string>
#include <string_view>

// The address the value `website` opens: the value itself when it starts
// with a scheme ("https://a.test", "mailto:x@a.test"); otherwise "http://"
// followed by the value ("www.a.test" and "a.test:8080/x", where what stands
// before the colon is a host with its port, not a scheme). Blanks and control
// characters around the value are left out, "//host" becomes "http://host"; an empty value gives "".
std::string websiteUrl(std::string_view website);
