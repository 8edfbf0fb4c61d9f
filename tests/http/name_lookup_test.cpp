// The client while a name lookup stalls: every limit holds, and no other call
// waits for the lookup. The stall is real: libcurl's threaded resolver calls
// getaddrinfo, which asks the name server in /etc/resolv.conf. So the case
// runs again in a child process inside a user, network and mount namespace of
// its own, where /etc/resolv.conf names a server on the namespace's loopback
// that reads every query and answers none; nothing outside the child sees it.

#include "platform/http/client.hpp"

#include "sim/cloud/server.hpp"
#include "support/cloud_env.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_clock.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qorvi::http {
namespace {

using namespace std::chrono_literals;
using sim::cloud::Reply;
using sim::cloud::Server;

/// Set in the child's environment: the case runs inside the namespaces.
constexpr const char* kInsideVariable = "QORVI_TEST_INSIDE_NAMESPACES";
/// How long the child may take in all: its calls end in a second, and its
/// guards below are 30 s each.
constexpr auto kChildLimit = 100s;

bool inside_namespaces() { return std::getenv(kInsideVariable) != nullptr; }

/// Why a namespace was refused, as the child reports it: the step, then the
/// error number.
struct Refusal {
    std::string step;
    int error = 0;
};

/// Whether a refusal is the machine's: no user namespaces for this user (the
/// kernel's setting or a container's), or none left to make. Any other
/// failure is a fault of the case.
bool machine_refuses(const Refusal& r) {
    return r.step == "clone" && (r.error == EPERM || r.error == EACCES || r.error == ENOSPC || r.error == EUSERS);
}

/// Runs the current test again in a child process inside a new user,
/// network and mount namespace (as root there, mapped to the caller's ids)
/// and waits for it. The child is made in the namespaces by the one system
/// call that forks it: unsharing a user namespace afterwards needs a process
/// of one thread, and a forked child of a process with threads is not one
/// everywhere (ThreadSanitizer starts a thread of its own in it). Answers
/// why, when the namespaces cannot be made here.
std::optional<Refusal> run_inside_namespaces(int& exit_status) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name());
    std::string repeat = "--gtest_repeat=1";
    std::vector<char*> argv{exe.data(), filter.data(), repeat.data(), nullptr};
    std::string inside = fmt::format("{}=1", kInsideVariable);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(inside.data());
    envp.push_back(nullptr);
    const std::string uid_map = fmt::format("0 {} 1", ::getuid());
    const std::string gid_map = fmt::format("0 {} 1", ::getgid());

    // The child reports a failed step on this pipe; it closes on exec.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return Refusal{"pipe", errno};
    // Raw system calls in the child, from here to exec: it is a copy of a
    // process with threads, and the sanitizers' wrappers of the library's
    // calls take locks that another thread may have held at the copy.
    const long pid =
        ::syscall(SYS_clone, SIGCHLD | CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS, nullptr, nullptr, nullptr, 0);
    if (pid < 0) {
        const int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return Refusal{"clone", err};
    }
    if (pid == 0) {
        // "<step> <errno>" on the pipe, then out.
        auto fail = [&](const char* step) {
            int err = errno;
            char line[64];
            std::size_t n = 0;
            while (*step && n < 40) line[n++] = *step++;
            line[n++] = ' ';
            char digits[12];
            std::size_t d = 0;
            do {
                digits[d++] = static_cast<char>('0' + err % 10);
                err /= 10;
            } while (err > 0 && d < sizeof digits);
            while (d > 0) line[n++] = digits[--d];
            ::syscall(SYS_write, report[1], line, n);
            ::syscall(SYS_exit_group, 127);
        };
        auto write_file = [&](const char* path, const std::string& text) {
            const long fd = ::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CLOEXEC);
            if (fd < 0 || ::syscall(SYS_write, fd, text.data(), text.size()) != static_cast<long>(text.size()))
                fail(path);
            ::syscall(SYS_close, fd);
        };
        write_file("/proc/self/setgroups", "deny");
        write_file("/proc/self/uid_map", uid_map);
        write_file("/proc/self/gid_map", gid_map);
        ::syscall(SYS_execve, exe.c_str(), argv.data(), envp.data());
        fail("execve");
    }
    ::close(report[1]);
    std::string failed;
    char buffer[256];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        failed.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    if (!failed.empty()) {
        ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
        const auto space = failed.rfind(' ');
        return Refusal{failed.substr(0, space), std::atoi(failed.c_str() + space + 1)};
    }
    const auto give_up = std::chrono::steady_clock::now() + kChildLimit;
    for (;;) {
        const pid_t done = ::waitpid(static_cast<pid_t>(pid), &exit_status, WNOHANG);
        if (done == pid) return std::nullopt;
        if (std::chrono::steady_clock::now() >= give_up) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
            ::waitpid(static_cast<pid_t>(pid), &exit_status, 0);
            ADD_FAILURE() << "the case in the namespaces did not end within " << kChildLimit.count()
                          << " s of real time (killed): a stalled name lookup held it";
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
}

/// The name a DNS query asks for: its question's labels after the 12-byte
/// header, joined with dots.
std::string name_in(const unsigned char* query, std::size_t size) {
    std::string name;
    for (std::size_t at = 12; at < size && query[at] != 0 && at + 1 + query[at] <= size; at += 1 + query[at]) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(query + at + 1), query[at]);
    }
    return name;
}

/// A name server on 127.0.0.1:53 that reads every query and answers none,
/// and /etc/resolv.conf (bound over, in this mount namespace) naming it
/// alone, with the longest waits the resolver takes: a lookup stalls for
/// minutes, far longer than any wait of the case.
class SilentNameServer {
public:
    SilentNameServer() {
        // The namespace's loopback starts down.
        const int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq lo{};
        std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = ctl >= 0 && ::ioctl(ctl, SIOCGIFFLAGS, &lo) == 0;
        lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
        up = up && ::ioctl(ctl, SIOCSIFFLAGS, &lo) == 0;
        if (ctl >= 0) ::close(ctl);
        if (!up) {
            problem_ = fmt::format("the loopback interface does not come up: {}", std::strerror(errno));
            return;
        }
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(53);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            problem_ = fmt::format("no name server socket on 127.0.0.1:53: {}", std::strerror(errno));
            return;
        }
        std::ofstream(resolv_) << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(resolv_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
            problem_ = fmt::format("/etc/resolv.conf cannot be bound over: {}", std::strerror(errno));
            return;
        }
        if (::pipe2(stop_, O_CLOEXEC) != 0) {
            problem_ = fmt::format("no pipe: {}", std::strerror(errno));
            return;
        }
        reader_ = std::thread([this] {
            unsigned char query[512];
            pollfd fds[] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            while (::poll(fds, 2, -1) >= 0 && !(fds[1].revents & POLLIN)) {
                if (!(fds[0].revents & POLLIN)) continue;
                const ssize_t n = ::recv(fd_, query, sizeof query, 0);
                if (n < 0) return;
                std::lock_guard lock(m_);
                asked_.push_back(name_in(query, static_cast<std::size_t>(n)));
                changed_.notify_all();
            }
        });
    }
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;
    ~SilentNameServer() {
        if (reader_.joinable()) {
            [[maybe_unused]] auto n = ::write(stop_[1], "x", 1);
            reader_.join();
        }
        for (int fd : {fd_, stop_[0], stop_[1]}) {
            if (fd >= 0) ::close(fd);
        }
    }

    const std::string& problem() const { return problem_; }
    /// Waits (real time, at most `limit`) until `name` has been asked for.
    bool wait_asked(const std::string& name, std::chrono::seconds limit) {
        std::unique_lock lock(m_);
        return changed_.wait_for(lock, limit,
                                 [&] { return std::find(asked_.begin(), asked_.end(), name) != asked_.end(); });
    }

private:
    qorvi::testing::TempDir dir_;
    std::filesystem::path resolv_ = dir_.path() / "resolv.conf";
    std::string problem_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};  // written to end the reader
    std::mutex m_;
    std::condition_variable changed_;
    std::vector<std::string> asked_;  // the names queried, in order
    std::thread reader_;
    // It answers nothing: a limit on a call to it can only run out.
    core::virtual_time::NoAnswerComing silent_;
};

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

asio::awaitable<std::string> outcome_of(Trust trust, Request request) {
    auto response = co_await send(trust, std::move(request));
    if (!response) co_return response.error();
    auto body = co_await response->read_body();
    co_return body ? fmt::format("{} {}", response->status(), *body) : body.error();
}

/// The case itself, inside the namespaces.
void limits_hold_and_no_call_waits_while_a_lookup_stalls() {
    qorvi::testing::clear_proxy_environment();
    SilentNameServer names;
    ASSERT_EQ(names.problem(), "");
    qorvi::testing::VirtualClock clock;
    Server local;
    local.route("GET", "/quick", Reply::json(200, "{}"));
    const Trust trust{.ca_bundle = "/etc/ssl/certs/ca-certificates.crt"};
    // Names only the silent server could answer, one for each call.
    const struct {
        const char* name;
        std::string host;
        Request request;
        std::string_view text;
    } cases[] = {
        {"the idle limit",
         "idle.lookup-stalls.test",
         {.url = "http://idle.lookup-stalls.test/feed", .idle_limit = 30s},
         kIdleError},
        {"the time limit",
         "time.lookup-stalls.test",
         {.url = "http://time.lookup-stalls.test/feed", .total_limit = 30s},
         kTimeLimitError},
    };
    // Each guard turns a call held by the lookup into a failure that says
    // so, long before the lookup gives up, on a machine at load 40 too.
    constexpr auto kGuard = 30s;
    runtime::Runtime rt{2, 1};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto limited = qorvi::testing::start(rt, outcome_of(trust, c.request));
        ASSERT_TRUE(names.wait_asked(c.host, kGuard)) << "the lookup never asked the name server";
        clock.wait_due_in(30s, 1);
        clock.advance(30s - 1ms);
        EXPECT_EQ(limited.wait_for(0s), std::future_status::timeout) << "the call ended before its limit";
        clock.advance(1ms);
        const auto at_limit = std::chrono::steady_clock::now();
        // Made once the limit has passed, while the lookup still stalls.
        auto sound = qorvi::testing::start(rt, outcome_of(trust, {.url = local.origin() + "/quick"}));
        const bool limited_ended = limited.wait_for(kGuard) == std::future_status::ready;
        const double limited_after = seconds_since(at_limit);
        const bool sound_answered = sound.wait_for(kGuard) == std::future_status::ready;
        const double sound_after = seconds_since(at_limit);
        ::testing::Test::RecordProperty(fmt::format("{}: the limited call ended (s after its limit)", c.name),
                                        fmt::format("{:.3f}", limited_after));
        ::testing::Test::RecordProperty(fmt::format("{}: the local call answered (s)", c.name),
                                        fmt::format("{:.3f}", sound_after));
        ASSERT_TRUE(limited_ended) << "the call did not end within " << kGuard.count()
                                   << " s of real time after its limit passed: its name lookup held it";
        EXPECT_EQ(limited.get(), c.text);
        ASSERT_TRUE(sound_answered) << "a call to a local server made after the limit did not answer within "
                                    << kGuard.count() << " s of real time: the stalled lookup held it up";
        EXPECT_EQ(sound.get(), "200 {}");
        EXPECT_EQ(clock.armed(), 0u);
    }

    // A runtime that goes while its call still looks the name up goes at once.
    auto other = std::make_unique<runtime::Runtime>(1, 1);
    auto going = qorvi::testing::start(*other, outcome_of(trust, {.url = "http://going.lookup-stalls.test/feed"}));
    ASSERT_TRUE(names.wait_asked("going.lookup-stalls.test", kGuard)) << "the lookup never asked the name server";
    ASSERT_TRUE(qorvi::testing::destroyed_within(std::move(other), kGuard))
        << "the runtime was not gone within " << kGuard.count() << " s of real time: its call's name lookup held it";
    EXPECT_THROW(going.get(), std::future_error);
}

TEST(ClientNameLookup, EveryLimitHoldsAndNoOtherCallWaitsWhileALookupStalls) {
    if (inside_namespaces()) return limits_hold_and_no_call_waits_while_a_lookup_stalls();
    int status = 0;
    if (auto why = run_inside_namespaces(status)) {
        const std::string text = fmt::format("{}: {}", why->step, std::strerror(why->error));
        if (machine_refuses(*why))
            GTEST_SKIP() << "the case needs a user and network namespace of its own, which this machine refuses ("
                         << text << ")";
        FAIL() << "the child for the case was not started in namespaces of its own (" << text << ")";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the case in the namespaces failed (its output is above), status " << status;
}

}  // namespace
}  // namespace qorvi::http
