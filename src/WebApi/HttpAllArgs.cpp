#include "src/WebApi/HttpAllArgs.h"

#include <memory>
#include <stdexcept>

#include <json/reader.h>

#include "mediakit/Wire/Http/strCoding.h"
#include "toolkit/Util/util.h"
#include "src/zlmkLog.h"

namespace {

constexpr const char *kSource = "src/WebApi";

// Parses `body` as JSON into `out`. False with the reader's message in `errors` when it fails;
// `out` then holds whatever the reader produced.
bool parseJson(const std::string &body, Json::Value &out, std::string &errors) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    bool ok = reader->parse(body.data(), body.data() + body.size(), &out, &errors);
    while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' ')) {
        errors.pop_back();
    }
    return ok;
}

} // namespace

std::string missParamText(std::initializer_list<const char *> names, const char *separator) {
    std::string out = "miss param:";
    bool first = true;
    for (const char *name : names) {
        if (!first) {
            out += separator;
        }
        first = false;
        out += '"';
        out += name;
        out += '"';
    }
    return out;
}

template <> ArgsMap getAllArgs<ArgsMap>(const mediakit::Parser &parser) {
    ArgsMap args;
    const std::string &type = parser["Content-Type"];
    if (toolkit::start_with(type, "application/x-www-form-urlencoded")) {
        // Names are taken as sent; values are form-decoded.
        for (const auto &pair : mediakit::Parser::parseArgs(parser.content(), "&", "=")) {
            args.emplace(pair.first, mediakit::strCoding::UrlDecodeForm(pair.second));
        }
    } else if (toolkit::start_with(type, "application/json")) {
        try {
            Json::Value body;
            std::string errors;
            if (!parseJson(parser.content(), body, errors)) {
                throw std::runtime_error(errors);
            }
            // A member that cannot become text (an object or array) ends the walk; what was
            // stored before it stays.
            for (const auto &name : body.getMemberNames()) {
                args[name] = body[name].asString();
            }
        } catch (const std::exception &ex) {
            ZLMK_SOURCE_LOG(::toolkit::LWarn, kSource, "getAllArgs") << ex.what();
        }
    } else if (!type.empty()) {
        ZLMK_SOURCE_LOG(::toolkit::LWarn, kSource, "getAllArgs") << "invalid Content-Type:" << type;
    }

    // The URL query overrides body arguments of the same name.
    for (const auto &pair : parser.getUrlArgs()) {
        args[pair.first] = pair.second;
    }
    return args;
}

template <> ArgsJson getAllArgs<ArgsJson>(const mediakit::Parser &parser) {
    if (parser["Content-Type"].find("application/json") == std::string::npos) {
        throw InvalidArgsException("该接口只支持json格式的请求");
    }
    Json::Value body;
    std::string errors;
    parseJson(parser.content(), body, errors);
    return body;
}

template <> ArgsString getAllArgs<ArgsString>(const mediakit::Parser &parser) {
    return parser.content();
}
