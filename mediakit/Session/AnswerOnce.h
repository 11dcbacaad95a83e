#pragma once
// The answer a session hands to the listeners of a broadcast that decide for it (publish and play
// checks, the RTSP realm and password): callable from any thread and any number of times, the first
// call is carried to the session's poller and given there to the session's handler, as long as the
// session lives; later calls do nothing.
//
//   Broadcast::AuthInvoker invoker = answerOnce(getPoller(), self(), &RtmpSession::onPlayAnswer);
#include <atomic>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>

#include "toolkit/Poller/EventPoller.h"

namespace mediakit {

template <typename Owner, typename... Args>
std::function<void(Args...)> answerOnce(const toolkit::EventPoller::Ptr &poller, const std::shared_ptr<Owner> &owner,
                                        void (Owner::*handler)(Args...)) {
    std::weak_ptr<Owner> weak_owner = owner;
    auto answered = std::make_shared<std::atomic<bool>>(false);
    return [weak_owner, answered, poller, handler](Args... args) {
        if (answered->exchange(true)) {
            return;
        }
        // Copies: the caller's arguments may not outlive its call.
        poller->async([weak_owner, handler, values = std::make_tuple(std::decay_t<Args>(args)...)]() {
            if (auto strong = weak_owner.lock()) {
                std::apply([&](const auto &...v) { (strong.get()->*handler)(v...); }, values);
            }
        });
    };
}

} // namespace mediakit
