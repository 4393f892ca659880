#pragma once
// Text between Python str objects and UTF-8.

#include <string_view>

#include "python/binding/ref.hpp"

namespace vornakel::py {

// The UTF-8 text of a str, valid while the object lives; throws the
// UnicodeEncodeError of a text that cannot be encoded (lone surrogates).
std::string_view utf8_view(PyObject* str);

// A new str from UTF-8 text; invalid sequences become U+FFFD.
Ref make_str(std::string_view utf8);
// The same for text known to be ASCII (every byte below 0x80), without
// decoding.
Ref make_ascii_str(std::string_view ascii);

}  // namespace vornakel::py
