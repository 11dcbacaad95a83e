#pragma once
// The event bus: typed listeners for named events, registered under an owner tag.
//
//   addListener(tag, event, f)   f is any callable with fixed parameter types (lambdas with
//                                `const T &` or `T &` parameters, functions, std::function).
//   emitEvent(event, args...)    calls every listener of `event` synchronously, on the
//                                caller's thread, in registration order; returns how many
//                                were called. `T &` parameters see the caller's objects, so
//                                listeners can answer through them.
//
// Types: every listener of an event must take the decayed types of the emitted arguments,
// in order, or a public base class of an emitted class object (a `MediaSource &` listener
// accepts an emitted `RtmpMediaSource`); a `T &` parameter needs a non-const argument.
// Before calling anybody, emitEvent checks all listeners and throws std::logic_error
// (naming the event) on any mismatch, so a broadcast never runs half-typed. Other implicit
// conversions are not applied: emit an `int` for an `int` parameter, not a `long`.
//
// During a broadcast listeners may add or remove listeners (also themselves) and emit other
// events. A listener removed during the broadcast is not called afterwards; one added
// during it is called from the next broadcast on.
//
// A listener that throws InterruptException ends the broadcast quietly. Any other exception
// is logged and the next listener is called.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace toolkit {

class InterruptException : public std::runtime_error {
public:
    InterruptException() : std::runtime_error("InterruptException") {}
};

namespace notice_detail {

template <typename T> struct function_traits : function_traits<decltype(&std::decay_t<T>::operator())> {};
template <typename R, typename... A> struct function_traits<R (*)(A...)> { using args = std::tuple<A...>; };
template <typename R, typename... A> struct function_traits<R(A...)> { using args = std::tuple<A...>; };
template <typename C, typename R, typename... A> struct function_traits<R (C::*)(A...)> {
    using args = std::tuple<A...>;
};
template <typename C, typename R, typename... A> struct function_traits<R (C::*)(A...) const> {
    using args = std::tuple<A...>;
};
template <typename C, typename R, typename... A> struct function_traits<R (C::*)(A...) noexcept> {
    using args = std::tuple<A...>;
};
template <typename C, typename R, typename... A> struct function_traits<R (C::*)(A...) const noexcept> {
    using args = std::tuple<A...>;
};
template <typename R, typename... A> struct function_traits<R (*)(A...) noexcept> { using args = std::tuple<A...>; };

// A parameter that lets the listener change the caller's object.
template <typename P> constexpr bool needsMutable() {
    return std::is_lvalue_reference<P>::value && !std::is_const<std::remove_reference_t<P>>::value;
}

template <typename... P> uint64_t mutableMask(std::tuple<P...> *) {
    const bool flags[] = {false, needsMutable<P>()...};
    uint64_t mask = 0;
    for (size_t i = 1; i < sizeof(flags) / sizeof(flags[0]); ++i) {
        mask |= flags[i] ? (uint64_t(1) << (i - 1)) : 0;
    }
    return mask;
}

template <typename A> constexpr bool isConstArg() {
    return std::is_const<std::remove_reference_t<A>>::value;
}

template <typename... A> uint64_t constMask() {
    const bool flags[] = {false, isConstArg<A>()...};
    uint64_t mask = 0;
    for (size_t i = 1; i < sizeof(flags) / sizeof(flags[0]); ++i) {
        mask |= flags[i] ? (uint64_t(1) << (i - 1)) : 0;
    }
    return mask;
}

// `T &&` parameters get the object moved in; all others see it as an lvalue.
template <typename P, typename T> decltype(auto) pass(T *obj) {
    if constexpr (std::is_rvalue_reference<P>::value) {
        return std::move(*obj);
    } else {
        return (*obj);
    }
}

template <typename F, typename Tuple, size_t... I> void invokeWith(F &f, void **argv, std::index_sequence<I...>) {
    f(pass<std::tuple_element_t<I, Tuple>>(static_cast<std::decay_t<std::tuple_element_t<I, Tuple>> *>(argv[I]))...);
}

// A pure type list: unlike std::tuple it never instantiates its members, so abstract
// classes (a `SockInfo &` argument) can be part of a signature.
template <typename... T> struct TypeList {};
template <typename... A> using Signature = TypeList<std::decay_t<A>...>;

// Derived-to-base adjustment of a type-erased object pointer: the language's own exception
// matching knows every public, unambiguous base and its offset.
using Thrower = void (*)(void *);
using Upcaster = void *(*)(Thrower, void *);
template <typename T> [[noreturn]] void throwAs(void *p) {
    throw static_cast<T *>(p);
}
template <typename T> void *catchAs(Thrower thrower, void *obj) {
    try {
        thrower(obj);
    } catch (T *base) {
        return static_cast<void *>(base);
    } catch (...) {
    }
    return nullptr;
}

struct ArgInfo {
    const std::type_info *type;
    Thrower thrower; // class types only
    bool isConst;
};
struct ParamInfo {
    const std::type_info *type;
    Upcaster upcast; // class types only
    bool needsMutable;
};

template <typename A> ArgInfo argInfo() {
    using D = std::decay_t<A>;
    return {&typeid(D), std::is_class<D>::value ? &throwAs<D> : nullptr, isConstArg<A>()};
}
template <typename... P> std::vector<ParamInfo> paramInfos(std::tuple<P...> *) {
    return {ParamInfo{&typeid(std::decay_t<P>),
                      std::is_class<std::decay_t<P>>::value ? &catchAs<std::decay_t<P>> : nullptr,
                      needsMutable<P>()}...};
}

} // namespace notice_detail

class NoticeCenter {
public:
    using Ptr = std::shared_ptr<NoticeCenter>;
    static NoticeCenter &Instance();

    template <typename FUNC> void addListener(void *tag, const std::string &event, FUNC &&func) {
        using Args = typename notice_detail::function_traits<std::decay_t<FUNC>>::args;
        static_assert(std::tuple_size<Args>::value <= 64, "too many listener parameters");
        auto listener = std::make_shared<Listener>();
        listener->tag = tag;
        listener->signature = std::type_index(typeid(decltype(decayTuple((Args *)nullptr))));
        listener->mutableMask = notice_detail::mutableMask((Args *)nullptr);
        listener->params = notice_detail::paramInfos((Args *)nullptr);
        listener->invoke = [f = std::decay_t<FUNC>(std::forward<FUNC>(func))](void **argv) mutable {
            notice_detail::invokeWith<decltype(f), Args>(f, argv,
                                                         std::make_index_sequence<std::tuple_size<Args>::value>());
        };
        std::lock_guard<std::mutex> lck(_mtx);
        _listeners[event].push_back(std::move(listener));
    }

    void delListener(void *tag, const std::string &event);
    void delListener(void *tag);
    void clearAll();
    size_t listenerCount(const std::string &event);

    template <typename... Args> int emitEvent(const std::string &event, Args &&...args) {
        static_assert(sizeof...(Args) <= 64, "too many event arguments");
        const notice_detail::ArgInfo infos[] = {notice_detail::argInfo<Args>()..., {nullptr, nullptr, false}};
        void *argv[sizeof...(Args) + 1] = {const_cast<void *>(static_cast<const void *>(std::addressof(args)))...};
        return emitImpl(event, typeid(notice_detail::Signature<Args...>), notice_detail::constMask<Args...>(), infos,
                        sizeof...(Args), argv);
    }

private:
    struct Listener {
        void *tag = nullptr;
        std::type_index signature{typeid(void)};
        uint64_t mutableMask = 0;
        std::vector<notice_detail::ParamInfo> params;
        std::function<void(void **)> invoke;
        std::atomic<bool> removed{false};
    };
    using ListenerPtr = std::shared_ptr<Listener>;

    template <typename... P> static notice_detail::Signature<P...> decayTuple(std::tuple<P...> *);

    std::vector<ListenerPtr> snapshot(const std::string &event);
    int emitImpl(const std::string &event, const std::type_info &sig, uint64_t constArgs,
                 const notice_detail::ArgInfo *infos, size_t argc, void **argv);
    [[noreturn]] static void throwMismatch(const std::string &event, const notice_detail::ArgInfo *infos, size_t argc,
                                           const Listener &l);

    std::mutex _mtx;
    std::map<std::string, std::vector<ListenerPtr>> _listeners;
};

} // namespace toolkit
