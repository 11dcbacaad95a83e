/*
 * Keeps listeners per event name under one mutex and delivers events to them on the emitting
 * thread. An emit copies the event's listener list under the lock, checks every listener against
 * the argument types, and then makes the calls with the lock released. Removal takes listeners out
 * of the map and also sets their removed flag, which is how an emit working from an older copy
 * learns of it.
 */
#include "toolkit/Util/NoticeCenter.h"

#include "toolkit/Util/logger.h"

namespace toolkit {

namespace {

// Moves the listeners registered under `tag` from `vec` to `dropped`, marked removed so that an emit already
// running on another thread skips them.
template <typename List> void takeListeners(List &vec, void *tag, List &dropped) {
    for (auto i = vec.begin(); i != vec.end();) {
        if ((*i)->tag == tag) {
            (*i)->removed = true;
            dropped.push_back(std::move(*i));
            // erase() returns the element after the removed one, so the iterator advances only
            // when nothing was erased. One tag may own several listeners here, and all of them are
            // taken.
            i = vec.erase(i);
        } else {
            ++i;
        }
    }
}

} // namespace

NoticeCenter &NoticeCenter::Instance() {
    // Never destroyed (see toolkit::Runtime): a poller may still emit while the process exits.
    static NoticeCenter *s_instance = new NoticeCenter();
    return *s_instance;
}

void NoticeCenter::delListener(void *tag, const std::string &event) {
    std::vector<ListenerPtr> dropped; // destroyed outside the lock: their captures may do anything
    std::lock_guard<std::mutex> lck(_mtx);
    auto it = _listeners.find(event);
    if (it == _listeners.end()) {
        return;
    }
    auto &vec = it->second;
    takeListeners(vec, tag, dropped);
    // An event with no listeners left loses its map entry, so names that are no longer used do not
    // pile up.
    if (vec.empty()) {
        _listeners.erase(it);
    }
}

void NoticeCenter::delListener(void *tag) {
    // Declared before the lock guard and therefore destroyed after it, once the mutex is free
    // again.
    std::vector<ListenerPtr> dropped;
    std::lock_guard<std::mutex> lck(_mtx);
    for (auto it = _listeners.begin(); it != _listeners.end();) {
        auto &vec = it->second;
        takeListeners(vec, tag, dropped);
        it = vec.empty() ? _listeners.erase(it) : std::next(it);
    }
}

void NoticeCenter::clearAll() {
    std::map<std::string, std::vector<ListenerPtr>> dropped;
    std::lock_guard<std::mutex> lck(_mtx);
    for (auto &pr : _listeners) {
        for (auto &l : pr.second) {
            l->removed = true;
        }
    }
    dropped.swap(_listeners);
}

size_t NoticeCenter::listenerCount(const std::string &event) {
    std::lock_guard<std::mutex> lck(_mtx);
    auto it = _listeners.find(event);
    return it == _listeners.end() ? 0 : it->second.size();
}

// Copies the shared pointers, so the listeners stay alive for the whole emit even if they are
// removed meanwhile, and callbacks can use the bus without deadlocking on the mutex.
std::vector<NoticeCenter::ListenerPtr> NoticeCenter::snapshot(const std::string &event) {
    std::lock_guard<std::mutex> lck(_mtx);
    auto it = _listeners.find(event);
    if (it == _listeners.end()) {
        return {};
    }
    return it->second;
}

int NoticeCenter::emitImpl(const std::string &event, const std::type_info &sig, uint64_t constArgs,
                           const notice_detail::ArgInfo *infos, size_t argc, void **argv) {
    std::vector<ListenerPtr> listeners = snapshot(event);
    if (listeners.empty()) {
        return 0;
    }
    // Check every listener before calling any; keep adjusted arguments for those that take bases.
    const std::type_index sigIndex(sig);
    // An entry left empty means that listener takes the caller's argv unchanged.
    std::vector<std::vector<void *>> adapted(listeners.size());
    for (size_t n = 0; n < listeners.size(); ++n) {
        const Listener &l = *listeners[n];
        // Fast path: same decayed types and no mutable parameter facing a const argument. Bit i
        // stands for argument i, so a mutableMask of 0b10 and constArgs of 0b10 clash on the
        // second argument and fall through to the detailed check, which throws.
        if (l.signature == sigIndex && (l.mutableMask & constArgs) == 0) {
            continue;
        }
        if (l.params.size() != argc) {
            throwMismatch(event, infos, argc, l);
        }
        std::vector<void *> args(argv, argv + argc);
        for (size_t i = 0; i < argc; ++i) {
            const auto &param = l.params[i];
            if (param.needsMutable && infos[i].isConst) {
                throwMismatch(event, infos, argc, l);
            }
            if (*param.type == *infos[i].type) {
                continue;
            }
            // Upcasting throws and catches a pointer, so it is tried only when the types differ.
            // The result may have another address than argv[i], for example with multiple
            // inheritance, hence the separate args array.
            void *base = (param.upcast && infos[i].thrower) ? param.upcast(infos[i].thrower, argv[i]) : nullptr;
            if (!base) {
                throwMismatch(event, infos, argc, l);
            }
            args[i] = base;
        }
        adapted[n] = std::move(args);
    }

    int called = 0;
    for (size_t n = 0; n < listeners.size(); ++n) {
        auto &l = listeners[n];
        if (l->removed.load()) {
            continue;
        }
        // Counted before the call, so a listener that throws is included: if the second of three
        // interrupts, the result is 2.
        ++called;
        try {
            l->invoke(adapted[n].empty() ? argv : adapted[n].data());
        } catch (const InterruptException &) {
            break;
        } catch (const std::exception &e) {
            WarnL << "listener of event \"" << event << "\" threw: " << e.what();
        } catch (...) {
            WarnL << "listener of event \"" << event << "\" threw an unknown exception";
        }
    }
    return called;
}

void NoticeCenter::throwMismatch(const std::string &event, const notice_detail::ArgInfo *infos, size_t argc,
                                 const Listener &l) {
    std::string emitted, wanted;
    for (size_t i = 0; i < argc; ++i) {
        emitted += (i ? ", " : "") + std::string(infos[i].isConst ? "const " : "") + infos[i].type->name();
    }
    for (size_t i = 0; i < l.params.size(); ++i) {
        wanted += (i ? ", " : "") + std::string(l.params[i].needsMutable ? "mutable " : "") + l.params[i].type->name();
    }
    throw std::logic_error("NoticeCenter: event \"" + event + "\" emitted with (" + emitted +
                           ") but a listener takes (" + wanted + ")");
}

} // namespace toolkit
