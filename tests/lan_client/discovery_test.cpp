// lan_discover: the records made of resolved services, and whole browses
// through the dispatcher against a simulated controller's mDNS responder on
// 127.0.0.1, in virtual time.

#include "lan_client/discovery.hpp"
#include "lan_client/settings.hpp"
#include "lan_support.hpp"
#include "sim/lan/mdns_responder.hpp"
#include "support/log_capture.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qorvi::lan_client {
namespace {

using core::Value;
using sim::lan::MdnsInstance;
using sim::lan::MdnsResponder;
using test::parse;
using testing::CallResult;

// The whole text must be digits after at most one plus sign. A value out of range is neither
// clamped nor wrapped: 65535 is kept, while 65536 gives the default 5886. "0" is a value of its
// own and does not mean absent.
TEST(TxtTcpPort, ReadsAnOptionallySignedDecimalU16ElseTheDefault) {
    const struct {
        std::optional<std::string> value;
        std::uint16_t want;
    } cases[] = {
        {"5886", 5886},       {"+5886", 5886}, {"0", 0},   {"65535", 65535}, {"6000", 6000}, {"65536", 5886},
        {"-1", 5886},         {"+", 5886},     {"", 5886}, {"58 86", 5886},  {"++1", 5886},  {"0x10", 5886},
        {std::nullopt, 5886},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<none>"));
        EXPECT_EQ(tcp_port_from_txt(c.value), c.want);
    }
}

// Builds a resolved service with a fixed host and port, since its callers look only at name,
// serial and addresses. The addresses keep the order given, so that a test can see them reordered.
mdns::ResolvedService service(std::string fullname, std::vector<std::string> addresses) {
    mdns::ResolvedService s;
    s.fullname = std::move(fullname);
    s.hostname = "host.local.";
    s.port = 1;
    for (const auto& a : addresses) s.addresses.push_back(asio::ip::make_address(a));
    return s;
}

// In these rows the name is the text before the first dot, or all of it when there is none. The
// serial is what follows a lower-case "qorvi-": nothing after the prefix gives an empty serial,
// while another prefix or other case gives none.
TEST(LanDeviceRecord, LabelSerialAndAddressOrder) {
    const struct {
        const char* fullname;
        const char* name;
        std::optional<std::string> serial;
    } cases[] = {
        {"qorvi-ABC123._qorvi-ctl._udp.local.", "qorvi-ABC123", "ABC123"},
        {"qorvi-._qorvi-ctl._udp.local.", "qorvi-", ""},
        {"QORVI-ABC._qorvi-ctl._udp.local.", "QORVI-ABC", std::nullopt},
        {"lamp._qorvi-ctl._udp.local.", "lamp", std::nullopt},
        {"nodot", "nodot", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fullname);
        auto d = lan_device_from(service(c.fullname, {"127.0.0.5"}));
        ASSERT_TRUE(d);
        EXPECT_EQ(d->name, c.name);
        EXPECT_EQ(d->serial, c.serial);
    }
    // IPv4 addresses move ahead of IPv6 ones, and each family keeps its incoming order: .9 stays
    // before .5, so this is no sort by value. The first of the result becomes ip.
    auto mixed = lan_device_from(service("x.y", {"fd00::5", "127.0.0.9", "fd00::1", "127.0.0.5"}));
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->ip, "127.0.0.9");
    EXPECT_EQ(mixed->addresses, (std::vector<std::string>{"127.0.0.9", "127.0.0.5", "fd00::5", "fd00::1"}));
    // Without an address there is no record at all, rather than one with an empty ip.
    EXPECT_FALSE(lan_device_from(service("x.y", {})));
}

class DiscoverTest : public ::testing::Test {
protected:
    // Runs after all members are built, so the responder already has its port. The browse must be
    // pointed there before a test starts one.
    DiscoverTest() { backend.services().lan.mdns_target = {"127.0.0.1", responder.port()}; }

    // Returns while the browse is still running, so that the test can move the virtual clock or
    // change the responder's answers under it.
    std::future<CallResult> start(const std::string& args) { return backend.call_async("lan_discover", parse(args)); }
    /// The answer list ordered by name, for comparison.
    static std::vector<Value> by_name(const CallResult& r) {
        // A failed call gives an empty list, so the callers' checks for records fail instead of
        // reading a result that is not there.
        std::vector<Value> out;
        if (!r.ok) return out;
        for (const auto& d : *r.ok) out.push_back(d);
        std::sort(out.begin(), out.end(), [](const Value& a, const Value& b) { return a["name"] < b["name"]; });
        return out;
    }

    testing::VirtualClock clock;
    testing::Backend backend;
    MdnsResponder responder;
};

TEST_F(DiscoverTest, AnswersTheExactRecordsOfBundledAndFollowedUpServices) {
    // The two instances take different paths to a record. The first shows tcp=6000 overriding the
    // default port and its IPv6 address, announced first, listed last; the lamp has no tcp entry
    // and falls back to 5886.
    responder.set_instances({
        MdnsInstance{"qorvi-ABC123",
                     "qorvi-abc123.local.",
                     5886,
                     {"tcp=6000", "fw=1.2"},
                     {"fd00::5", "127.0.0.5", "127.0.0.6"},
                     true},
        // This one answers its PTR alone: the browser asks for the rest.
        MdnsInstance{"lamp", "lamp-host.local.", 5886, {}, {"127.0.0.7"}, false},
    });
    qorvi::testing::LogCapture captured;
    auto f = start(R"({"timeoutMs":20000})");
    // The last question the browse needs is the lamp host's address.
    ASSERT_TRUE(clock.advance_until(
        [&] {
            // Waiting for this question, and not for a span of time, keeps the clock from reaching
            // the browse's deadline before the lamp's address has been asked for.
            for (const auto& q : responder.questions())
                if (q.name == "lamp-host.local." && q.unicast_response) return true;
            return false;
        },
        std::chrono::milliseconds(1), 2000));
    const CallResult got = test::finish(f, clock);
    const std::string out = captured.take_out();
    EXPECT_EQ(by_name(got),
              (std::vector<Value>{
                  parse(R"({"name":"lamp","serial":null,"ip":"127.0.0.7","addresses":["127.0.0.7"],"tcpPort":5886,)"
                        R"("udpPort":5885,"hostname":"lamp-host.local."})"),
                  parse(R"({"name":"qorvi-ABC123","serial":"ABC123","ip":"127.0.0.5",)"
                        R"("addresses":["127.0.0.5","127.0.0.6","fd00::5"],"tcpPort":6000,"udpPort":5885,)"
                        R"("hostname":"qorvi-abc123.local."})"),
              }));
    EXPECT_THAT(out, ::testing::HasSubstr("[mdns] browse _qorvi-ctl._udp.local. for up to 20000 ms, want=<any>\n"));
    EXPECT_THAT(out,
                ::testing::ContainsRegex(
                    R"(\[mdns\]   \+ qorvi-ABC123 serial=ABC123 ip=127\.0\.0\.5 tcp=6000 host=qorvi-abc123\.local\. )"
                    R"(addrs=\[127\.0\.0\.5 127\.0\.0\.6 fd00::5\] \([0-9]+ ms\))"));
    // The summary names a device by its serial, or by its name when it has none, as the lamp does.
    // Both orders are accepted because the order of the devices is not fixed.
    EXPECT_THAT(out, ::testing::AnyOf(::testing::HasSubstr(" — 2 device(s): lamp@127.0.0.7, ABC123@127.0.0.5\n"),
                                      ::testing::HasSubstr(" — 2 device(s): ABC123@127.0.0.5, lamp@127.0.0.7\n")));
}

TEST_F(DiscoverTest, AnExpectedSerialInAnyCaseEndsTheBrowseEarly) {
    responder.set_instances({
        MdnsInstance{"qorvi-AAA111", "a.local.", 5886, {}, {"127.0.0.5"}, true},
        MdnsInstance{"qorvi-ZZZ999", "z.local.", 5886, {"tcp=+7000"}, {"127.0.0.6"}, true},
    });
    qorvi::testing::LogCapture captured;
    auto f = start(R"({"timeoutMs":60000,"expectSerial":"zzz999"})");
    // No virtual time passes: the match alone ends the browse.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const CallResult got = f.get();
    const std::string out = captured.take_out();
    const auto list = by_name(got);
    ASSERT_EQ(list.size(), 2u);  // everything stored so far, not only the match
    // Sorted by name, index 1 is the qorvi-ZZZ999 record. Its "+7000" also shows the signed form
    // going through a whole browse.
    EXPECT_EQ(list[1]["tcpPort"], 7000);
    // The log repeats the serial as the caller wrote it, although the match ignores case.
    EXPECT_THAT(out, ::testing::HasSubstr("want=zzz999\n"));
    EXPECT_THAT(
        out, ::testing::ContainsRegex(R"(done in [0-9]+ ms \(stopped early on match — list is partial\) — 2 device)"));
}

TEST_F(DiscoverTest, TheSameDeviceResolvedAgainIsListedOnceWithItsLastValues) {
    responder.set_instances({MdnsInstance{"qorvi-SAME", "s.local.", 5886, {"tcp=6000"}, {"127.0.0.5"}, true}});
    auto f = start(R"({"timeoutMs":20000})");
    ASSERT_TRUE(responder.wait_for_questions(1));
    // The responder's answer crosses a real socket and the browse raises no
    // signal when it has taken it in: the moment a network would take.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The swap must come after the first answer was taken in. Otherwise both answers could carry
    // the new values, and the test would pass without any record being replaced.
    responder.set_instances({MdnsInstance{"qorvi-SAME", "s.local.", 5886, {"tcp=7000"}, {"127.0.0.6"}, true}});
    // The browse asks again one second later and hears the new values.
    ASSERT_TRUE(clock.advance_until([&] { return responder.questions().size() >= 2; }, std::chrono::milliseconds(5)));
    // Without this pause the clock could run to the deadline before the new values are read, and
    // the list would still show port 6000.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the second answer, as above
    const auto list = by_name(test::finish(f, clock));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["tcpPort"], 7000);
    EXPECT_EQ(list[0]["ip"], "127.0.0.6");
}

TEST_F(DiscoverTest, TimeLimitsZeroAndBeyondTheClock) {
    qorvi::testing::LogCapture captured;
    // A limit of zero is a valid call that resolves to an empty list, with no need to advance the
    // clock.
    EXPECT_EQ(backend.call("lan_discover", parse(R"({"timeoutMs":0})")), CallResult::resolved(Value::array()));
    EXPECT_THAT(captured.take_out(), ::testing::HasSubstr("[mdns] done in 0 ms — 0 device(s): none\n"));
    // This is the largest unsigned 64-bit number. It is accepted as an argument, but the deadline,
    // now plus the limit, cannot be represented, so the call is rejected instead of wrapping round
    // to a moment already past.
    EXPECT_EQ(backend.call("lan_discover", parse(R"({"timeoutMs":18446744073709551615})")),
              CallResult::rejected("discovery task panicked: overflow when adding 18446744073709551615 ms to the "
                                   "current instant"));
}

// An explicit null counts as not given for both arguments: the default limit applies and no serial
// is awaited.
TEST_F(DiscoverTest, WithoutTimeoutMsTheBrowseLastsThreeSeconds) {
    auto f = start(R"({"timeoutMs":null,"expectSerial":null})");
    // A question seen means that the browse is under way. Were the clock moved before that, the
    // browse would count its three seconds from the later time.
    ASSERT_TRUE(responder.wait_for_questions(1));
    // Of the 3000 ms, 10 are left after this step, so the browse must still be pending; finish
    // then lets the rest run out.
    clock.advance(std::chrono::milliseconds(2'990));
    // The browse re-arms its deadline on each wait slice; wait for the armed one rather than read it mid-slice.
    EXPECT_TRUE(clock.wait_due_in(std::chrono::milliseconds(10)));
    EXPECT_FALSE(test::ready(f));
    EXPECT_EQ(test::finish(f, clock), CallResult::resolved(Value::array()));
}

}  // namespace
}  // namespace qorvi::lan_client
