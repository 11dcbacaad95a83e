#pragma once
// Small helpers used everywhere in the toolkit: strings, random text, hex dumps,
// process paths, wall-clock and steady time, thread names and affinity.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace toolkit {

class noncopyable {
protected:
    noncopyable() = default;
    ~noncopyable() = default;

public:
    noncopyable(const noncopyable &) = delete;
    noncopyable &operator=(const noncopyable &) = delete;
    noncopyable(noncopyable &&) = delete;
    noncopyable &operator=(noncopyable &&) = delete;
};

// Splits on every occurrence of the whole text `delim`. Empty pieces (between two
// adjacent delimiters, or at either end) are dropped, so "a;;b;" gives {"a", "b"}.
// A null or empty delimiter yields the whole text as the only piece (none if empty).
std::vector<std::string> split(const std::string &s, const char *delim);

// Removes every character of `chars` from both ends of `s`, in place.
std::string &trim(std::string &s, const std::string &chars = " \r\n\t");
std::string trim(std::string &&s, const std::string &chars = " \r\n\t");

bool start_with(const std::string &str, const std::string &prefix);
bool end_with(const std::string &str, const std::string &suffix);
std::string strToLower(std::string str);
std::string strToUpper(std::string str);

// Replaces every occurrence of `old` at or after `pos` by `new_`; an empty `old` changes nothing.
void replace(std::string &str, const std::string &old, const std::string &new_, size_t pos = 0);

// `sz` bytes from OpenSSL's CSPRNG. printable: characters of [0-9A-Za-z], unbiased.
// Throws std::runtime_error if the generator cannot deliver (never returns weak text).
std::string makeRandStr(int sz, bool printable = true);

// Classic 16-bytes-per-line dump: offset, hex bytes, printable characters.
std::string hexdump(const void *buf, size_t len);

// isExe: the running program; otherwise the shared object this code is linked into.
std::string exePath(bool isExe = true);
// Directory of exePath(), ending with '/'.
std::string exeDir(bool isExe = true);
// File name of exePath().
std::string exeName(bool isExe = true);

// strftime in local time; time 0 means now.
std::string getTimeStr(const char *fmt, time_t time = 0);
// Steady clock (never jumps) unless system_time, then milliseconds since 1970.
uint64_t getCurrentMillisecond(bool system_time = false);
uint64_t getCurrentMicrosecond(bool system_time = false);

// The kernel keeps 15 characters; getThreadName() returns the full name set here.
void setThreadName(const char *name);
std::string getThreadName();
// Pins the calling thread to CPU i (i < 0: all CPUs). False if i is not an online CPU.
bool setThreadAffinity(int i);
// The CPUs the process may run on (sched_getaffinity when the library was loaded: taskset, a
// cgroup, a container), in ascending order; never empty.
std::vector<int> processCpus();

// Text builder usable as an expression:
//   std::string s = StrPrinter << "port " << 1935;       // converts implicitly
//   throw std::runtime_error(StrPrinter << "bad " << x << endl);  // endl ends: gives std::string
// `StrPrinter` is an object; `StrPrinter()` also works. Declare a variable as `StringPrinter`.
class StringPrinter : public std::string {
public:
    StringPrinter() = default;
    StringPrinter(const StringPrinter &other) : std::string(other) {}
    StringPrinter &operator=(const StringPrinter &other) {
        std::string::operator=(other);
        return *this;
    }

    StringPrinter &operator<<(const std::string &s) {
        append(s);
        return *this;
    }
    StringPrinter &operator<<(const char *s) {
        append(s ? s : "(null)");
        return *this;
    }
    StringPrinter &operator<<(char c) {
        push_back(c);
        return *this;
    }
    // std::hex and friends keep their effect on later values.
    StringPrinter &operator<<(std::ios_base &(*manip)(std::ios_base &)) {
        manip(_os);
        return *this;
    }
    // std::endl (or any ostream manipulator) ends the text.
    std::string operator<<(std::ostream &(*)(std::ostream &)) { return *this; }

    template <typename T> StringPrinter &operator<<(const T &value) {
        _os.str(std::string());
        _os << value;
        append(_os.str());
        return *this;
    }

private:
    std::ostringstream _os;
};

struct StrPrinterMaker {
    StringPrinter operator()() const { return StringPrinter(); }
    template <typename T> StringPrinter operator<<(const T &value) const {
        StringPrinter p;
        p << value;
        return p;
    }
    StringPrinter operator<<(std::ios_base &(*manip)(std::ios_base &)) const {
        StringPrinter p;
        p << manip;
        return p;
    }
};
inline const StrPrinterMaker StrPrinter{};

// Runs one function at construction and another at destruction (scope guard).
class onceToken : public noncopyable {
public:
    using task = std::function<void()>;
    explicit onceToken(const task &onConstructed, task onDestructed = nullptr);
    ~onceToken();

private:
    task _on_destructed;
};

} // namespace toolkit
