#pragma once
// Whether this process is at rest, for a driver of virtual time (a test, or a
// host run with virtual time): every thread but the caller's asleep, and none
// of them run between one look at all of them and the next. The back end has
// then done all it can do on what it has: until virtual time moves, a real
// timer runs out or something outside the process speaks, nothing of it
// moves, so the clock may move on. A busy machine only makes the looking take
// longer: a thread that has work but no processor is runnable, not asleep, so
// it cannot be taken for idle.

#include <map>
#include <string>
#include <sys/types.h>

namespace qorvi::core::virtual_time {

class RestWatch {
public:
    /// Looks at the threads once; true when they are all asleep and none has
    /// run since the last look (which may be long ago: whatever the caller
    /// did since, a thread it woke is runnable or has run). False, with the
    /// busy threads by name and state in `busy` when given, otherwise.
    bool look(std::string* busy = nullptr);
    /// Whether every thread was asleep at the last look: the next look can
    /// tell at once whether they stayed so.
    bool all_asleep_at_last_look() const { return have_last_; }
    /// After a look that found the process at rest: whether no other thread
    /// has used a processor since, from the process's processor time (a few
    /// system calls, where a look reads a file of each thread). A thread
    /// woken since and still waiting for a processor does not show: so this
    /// holds the rest only where the caller has woken no thread, as a move
    /// of virtual time that reaches no deadline wakes none.
    bool none_ran_since_rest() const;

    /// What one look saw of a thread.
    struct Mark {
        char state = '?';
        // How often it left a processor, by its own wait or taken off: a
        // thread that ran between two looks has left one at least once more.
        unsigned long long switches = 0;
        std::string name;
        bool operator==(const Mark&) const = default;
    };

private:
    // The last look, while every thread in it was asleep.
    std::map<pid_t, Mark> last_;
    bool have_last_ = false;
    // At the last look that found the process at rest: the processor time
    // of the other threads, in nanoseconds, at least and at most.
    bool at_rest_ = false;
    long long others_low_ = 0, others_high_ = 0;
};

}  // namespace qorvi::core::virtual_time
