#pragma once
// The arguments of one HTTP API request as a handler sees them.
//
// Three variants, by what the request body becomes:
//   HttpAllArgs<ArgsMap>     name -> text (names compared case-insensitively): form or JSON body
//                            plus the URL query (query wins);
//   HttpAllArgs<Json::Value> the parsed JSON body;
//   HttpAllArgs<std::string> the raw body text.
// args["name"] looks the argument up in the body arguments, then in the URL query, then in the
// request headers; the first non-empty text wins, so an absent and an empty argument read alike.
//
// The object the framework hands a handler during dispatch refers to the request and the
// arguments the dispatch owns. A copy owns its data (shared, read-only, between copies of
// copies), so a deferred handler may keep one after the dispatch has returned.
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <json/value.h>

#include "mediakit/Wire/Http/Parser.h"
#include "mediakit/Wire/Http/StrCaseMap.h"
#include "src/WebApi/ApiError.h"
#include "toolkit/Util/mINI.h"

using ArgsMap = std::map<std::string, std::string, mediakit::StrCaseCompare>;
using ArgsJson = Json::Value;
using ArgsString = std::string;

// What the body arguments hold under `key` (empty when nothing).
inline std::string bodyArgValue(const ArgsMap &args, const std::string &key) {
    auto it = args.find(key);
    return it == args.end() ? std::string() : it->second;
}
// A body that is not a JSON object (a scalar, an array, or what a failed parse left) has no
// named members: the lookup goes on to the query and the headers.
inline std::string bodyArgValue(const ArgsJson &args, const std::string &key) {
    if (!args.isObject() || !args.isMember(key)) {
        return std::string();
    }
    return args[key].asString();
}
inline std::string bodyArgValue(const ArgsString &, const std::string &) {
    return std::string();
}

template <typename Args> class HttpAllArgs {
public:
    // Refers to `parser` and `args`; both must outlive this object.
    HttpAllArgs(const mediakit::Parser &parser, const Args &args) : _parser(&parser), _args(&args) {}
    // Referring to temporaries would dangle; owning() takes them.
    HttpAllArgs(const mediakit::Parser &parser, Args &&args) = delete;
    HttpAllArgs(mediakit::Parser &&parser, const Args &args) = delete;

    // Owns copies of `parser` and `args`.
    static HttpAllArgs owning(mediakit::Parser parser, Args args) {
        HttpAllArgs out;
        out.adopt(std::make_shared<Owned>(Owned{std::move(parser), std::move(args)}));
        return out;
    }

    HttpAllArgs(const HttpAllArgs &that) { copyFrom(that); }
    HttpAllArgs(HttpAllArgs &&that) { copyFrom(that); }
    HttpAllArgs &operator=(const HttpAllArgs &that) {
        if (this != &that) {
            copyFrom(that);
        }
        return *this;
    }
    HttpAllArgs &operator=(HttpAllArgs &&that) { return *this = that; }

    // Body arguments, then URL query, then request headers.
    toolkit::variant operator[](const std::string &key) const {
        std::string value = bodyArgValue(*_args, key);
        if (value.empty()) {
            value = _parser->getUrlArgs().getValue(key);
        }
        if (value.empty()) {
            value = _parser->getHeader().getValue(key);
        }
        return toolkit::variant(std::move(value));
    }

    const Args &getArgs() const { return *_args; }
    const mediakit::Parser &getParser() const { return *_parser; }
    // Whether this object owns its data (a copy) or refers to the dispatch's.
    bool ownsData() const { return (bool)_own; }

private:
    struct Owned {
        mediakit::Parser parser;
        Args args;
    };

    HttpAllArgs() = default;

    void adopt(std::shared_ptr<const Owned> own) {
        _own = std::move(own);
        _parser = &_own->parser;
        _args = &_own->args;
    }
    void copyFrom(const HttpAllArgs &that) {
        if (that._own) {
            // Already self-contained and never changed: copies may share it.
            adopt(that._own);
        } else {
            adopt(std::make_shared<Owned>(Owned{*that._parser, *that._args}));
        }
    }

    std::shared_ptr<const Owned> _own;
    const mediakit::Parser *_parser = nullptr;
    const Args *_args = nullptr;
};

// True when every named argument reads non-empty.
template <typename Args, typename... Keys> bool checkArgs(const HttpAllArgs<Args> &args, const Keys &...keys) {
    return (... && !args[keys].empty());
}

// "miss param:" followed by the names, each in double quotes, joined by `separator`
// (the routes use "," or ", "): missParamText({"vhost", "app"}) is "miss param:\"vhost\",\"app\"".
std::string missParamText(std::initializer_list<const char *> names, const char *separator = ",");

// The body arguments of a request, built before the handler runs:
//   getAllArgs<ArgsMap>     form body ("application/x-www-form-urlencoded", values URL-decoded) or
//                           JSON body ("application/json", members as text), then the URL query
//                           over them; another content type is logged and its body ignored;
//   getAllArgs<ArgsJson>    the JSON body; throws InvalidArgsException when the content type does
//                           not name "application/json"; a body that does not parse is not an
//                           error (the lookups then fall through to the query and headers);
//   getAllArgs<ArgsString>  the body text.
template <typename Args> Args getAllArgs(const mediakit::Parser &parser);
template <> ArgsMap getAllArgs<ArgsMap>(const mediakit::Parser &parser);
template <> ArgsJson getAllArgs<ArgsJson>(const mediakit::Parser &parser);
template <> ArgsString getAllArgs<ArgsString>(const mediakit::Parser &parser);
