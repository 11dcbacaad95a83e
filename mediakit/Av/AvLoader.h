#pragma once
// Opens the libavformat plugin on first use and hands out its inputs and outputs.
//
// The plugin file is looked for, in order: the path in the environment variable QXZLMK_AV_PLUGIN;
// libqx_zlmk_av.so beside the binary that holds this code (the module's shared library on a device);
// then the dynamic loader's own search. It is opened once per process and never closed (inputs may
// live until exit). A plugin of another interface version is refused.
//
// Threads: any. The first call opens the plugin; calls meanwhile wait for it.
#include <memory>
#include <string>

#include "mediakit/Av/AvInterface.h"

namespace mediakit {
namespace av {

class AvLoader {
public:
    // The plugin's interface, or null (with `err`, and an error logged once) when it cannot be
    // loaded. A failed load is not retried.
    static const AvPluginApi *plugin(std::string *err = nullptr);
    // Whether the plugin is mapped (false until the first plugin() call that succeeded).
    static bool loaded();

    // A fresh input/output, or null with `err` when the plugin is missing.
    static std::unique_ptr<AvInput> createInput(std::string *err = nullptr);
    static std::unique_ptr<AvOutput> createOutput(std::string *err = nullptr);
};

} // namespace av
} // namespace mediakit
