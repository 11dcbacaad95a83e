#pragma once
// Form arguments of an outgoing request (name -> value, names compared case-insensitively), as
// a client encodes them into a query or an application/x-www-form-urlencoded body.
#include <map>
#include <string>

#include "mediakit/Wire/Http/StrCaseMap.h"

namespace mediakit {

class HttpArgs : public std::map<std::string, std::string, StrCaseCompare> {
public:
    using std::map<std::string, std::string, StrCaseCompare>::map;
};

} // namespace mediakit
