// Uses every exported header the way a host does: the facade, the messages, the XML encoder,
// the exported key names.
#include <json/value.h>

#include <iostream>

#include "qx/osal/qx_time.h"
#include "qx/zlmk/qxZlmk.h"
#include "qx/zlmk/qx_zlmk_msg.h"
#include "qx/zlmk/qx_zlmk_web.h"
#include "qx/zlmk/qx_zlmk_xml.h"

int main() {
    Json::Value v;
    v["code"] = 0;
    std::cout << jsonToXml(v, "root");
    std::cout << "keys " << API::kSecret << " " << mediakit::Rtmp::kPort << "\n";
    qx::zlmk::qxZlmk module; // created and destroyed without a start
    (void)module;
    std::cout << "tick " << (qx::osal::get_tickcount32(1) > 0 ? "ok" : "zero") << "\n";
    return 0;
}
