#include "toolkit/Util/NoticeCenter.h"

#include "toolkit/Util/logger.h"

namespace toolkit {

NoticeCenter &NoticeCenter::Instance() {
    static NoticeCenter s_instance;
    return s_instance;
}

void NoticeCenter::delListener(void *tag, const std::string &event) {
    std::vector<ListenerPtr> dropped; // destroyed outside the lock: their captures may do anything
    std::lock_guard<std::mutex> lck(_mtx);
    auto it = _listeners.find(event);
    if (it == _listeners.end()) {
        return;
    }
    auto &vec = it->second;
    for (auto i = vec.begin(); i != vec.end();) {
        if ((*i)->tag == tag) {
            (*i)->removed = true;
            dropped.push_back(std::move(*i));
            i = vec.erase(i);
        } else {
            ++i;
        }
    }
    if (vec.empty()) {
        _listeners.erase(it);
    }
}

void NoticeCenter::delListener(void *tag) {
    std::vector<ListenerPtr> dropped;
    std::lock_guard<std::mutex> lck(_mtx);
    for (auto it = _listeners.begin(); it != _listeners.end();) {
        auto &vec = it->second;
        for (auto i = vec.begin(); i != vec.end();) {
            if ((*i)->tag == tag) {
                (*i)->removed = true;
                dropped.push_back(std::move(*i));
                i = vec.erase(i);
            } else {
                ++i;
            }
        }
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

std::vector<NoticeCenter::ListenerPtr> NoticeCenter::snapshot(const std::string &event) {
    std::lock_guard<std::mutex> lck(_mtx);
    auto it = _listeners.find(event);
    if (it == _listeners.end()) {
        return {};
    }
    return it->second;
}

int NoticeCenter::dispatch(const std::string &event, const std::vector<ListenerPtr> &listeners, void **argv) {
    int called = 0;
    for (auto &l : listeners) {
        if (l->removed.load()) {
            continue;
        }
        ++called;
        try {
            l->invoke(argv);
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

void NoticeCenter::throwMismatch(const std::string &event, const char *emitted, const Listener &l) {
    throw std::logic_error("NoticeCenter: event \"" + event + "\" emitted with argument types " + emitted +
                           " but a listener takes " + l.signature.name() +
                           ((l.mutableMask != 0) ? " (with non-const reference parameters)" : ""));
}

} // namespace toolkit
