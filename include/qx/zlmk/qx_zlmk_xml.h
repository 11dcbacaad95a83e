#pragma once
// The XML text of an HTTP API reply. Needs the jsoncpp headers (pkg-config jsoncpp).
#include <string>

#include <json/value.h>

#include "qx/zlmk/qx_zlmk_export.h"

// The XML text of `value` as an element called `name`: one line per member, in member-name
// byte order, indented by two blanks; an object member is written as its element twice, one
// inside the other; each element of an array member is written like a member of its own under
// the array's name (objects doubled, texts, numbers and booleans as one simple element). Texts
// keep entity and character references ("&amp;") and have a bare "&", "<" and ">" escaped.
// Throws Json::LogicError for a value that is neither an object nor null, and for an array
// element that is itself an array.
QX_ZLMK_API std::string jsonToXml(const Json::Value &value, const std::string &name);
