#pragma once
// Live-instance counters: a class holds an ObjectStatistic<Self> member, and the
// statistics API reads getCounter() to show leaks and load at a glance.
#include <atomic>
#include <cstddef>

namespace toolkit {

template <class C> class ObjectStatistic {
public:
    ObjectStatistic() { ++getCounter(); }
    ObjectStatistic(const ObjectStatistic &) { ++getCounter(); }
    ObjectStatistic &operator=(const ObjectStatistic &) = default;
    ~ObjectStatistic() { --getCounter(); }

    static size_t count() { return getCounter().load(); }
    // Defined once per counted class with `StatisticImp(Class);` in a .cpp file.
    static std::atomic<size_t> &getCounter();
};

#define StatisticImp(Type)                                                                                             \
    template <> std::atomic<size_t> &toolkit::ObjectStatistic<Type>::getCounter() {                                    \
        static std::atomic<size_t> instance(0);                                                                        \
        return instance;                                                                                               \
    }                                                                                                                  \
    static_assert(true, "StatisticImp(Type) is a declaration: end it with a semicolon")

} // namespace toolkit
