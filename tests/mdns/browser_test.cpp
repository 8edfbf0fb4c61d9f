// The mDNS browser against a simulated controller's responder on
// 127.0.0.1, with its repeated questions in virtual time.

#include "platform/mdns/browser.hpp"
#include "platform/mdns/dns_message.hpp"
#include "sim/lan/mdns_responder.hpp"
#include "support/virtual_clock.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace qorvi::mdns {
namespace {

using sim::lan::MdnsInstance;
using sim::lan::MdnsResponder;

constexpr const char* kType = "_qorvi-ctl._udp.local.";

class BrowserTest : public ::testing::Test {
protected:
    std::unique_ptr<Browser> browser() {
        auto b = Browser::create(BrowserOptions{{asio::ip::make_address("127.0.0.1"), responder.port()}});
        if (!b) throw std::runtime_error(b.error());
        return std::move(*b);
    }
    /// The next event within `ms` of virtual time, moved on in small steps.
    std::optional<BrowseEvent> next(Browser& b, int ms = 5000) {
        const auto deadline = core::deadline_after(std::chrono::milliseconds(ms));
        std::optional<BrowseEvent> got;
        std::thread waiter([&] { got = b.next_event(deadline); });
        clock.advance_until([&] { return got.has_value() || core::Clock::now() >= deadline; },
                            std::chrono::milliseconds(5));
        waiter.join();
        return got;
    }

    /// The next event as it comes, without moving virtual time; a browser
    /// that reports nothing within `limit` of real time is shut down.
    std::optional<BrowseEvent> next_as_it_comes(Browser& b,
                                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto got =
            std::async(std::launch::async, [&] { return b.next_event(core::deadline_after(std::chrono::hours(1))); });
        if (got.wait_for(limit) != std::future_status::ready) b.shutdown();
        return got.get();
    }

    testing::VirtualClock clock;
    MdnsResponder responder;
};

TEST_F(BrowserTest, ResolvesAServiceWhoseRecordsCameWithItsPtrAnswer) {
    responder.set_instances({MdnsInstance{
        "qorvi-ABC", "qorvi-abc.local.", 5886, {"tcp=6000", "flag", "TCP=1"}, {"fd00::5", "127.0.0.5"}, true}});
    auto b = browser();
    ASSERT_TRUE(b->browse(kType));
    auto e = next_as_it_comes(*b);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, BrowseEvent::Kind::resolved);
    EXPECT_EQ(e->service.fullname, "qorvi-ABC._qorvi-ctl._udp.local.");
    EXPECT_EQ(e->service.hostname, "qorvi-abc.local.");
    EXPECT_EQ(e->service.port, 5886);
    EXPECT_EQ(e->service.addresses,
              (std::vector<asio::ip::address>{asio::ip::make_address("fd00::5"), asio::ip::make_address("127.0.0.5")}));
    EXPECT_EQ(e->service.property("tcp"), "6000");  // the first entry of a key counts
    EXPECT_EQ(e->service.property("flag"), std::nullopt);
    const auto asked = responder.questions();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].name, kType);
    EXPECT_EQ(asked[0].type, rr::PTR);
    EXPECT_TRUE(asked[0].unicast_response);
}

TEST_F(BrowserTest, AsksForWhatAResponseLeftOut) {
    responder.set_instances({MdnsInstance{"lamp", "lamp-host.local.", 7000, {}, {"127.0.0.7"}, false}});
    auto b = browser();
    ASSERT_TRUE(b->browse(kType));
    auto e = next_as_it_comes(*b);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->service.hostname, "lamp-host.local.");
    EXPECT_EQ(e->service.port, 7000);
    EXPECT_TRUE(e->service.txt.empty());
    std::vector<std::pair<std::string, std::uint16_t>> asked;
    for (const auto& q : responder.questions()) asked.emplace_back(q.name, q.type);
    const std::vector<std::pair<std::string, std::uint16_t>> want = {
        {kType, rr::PTR},
        {"lamp._qorvi-ctl._udp.local.", rr::SRV},
        {"lamp._qorvi-ctl._udp.local.", rr::TXT},
        {"lamp-host.local.", rr::A},
        {"lamp-host.local.", rr::AAAA},
    };
    EXPECT_EQ(asked, want);
}

TEST_F(BrowserTest, RepeatsTheQuestionAtDoublingIntervalsAndReportsNothingTwice) {
    responder.set_instances({MdnsInstance{"qorvi-R", "r.local.", 5886, {}, {"127.0.0.5"}, true}});
    auto b = browser();
    ASSERT_TRUE(b->browse(kType));
    ASSERT_TRUE(next_as_it_comes(*b));
    auto count = [&] { return responder.questions().size(); };
    // After each step: the questions asked, and how far off the next one is
    // (a question asked early would have fired its wait already).
    const struct {
        int advance_ms;
        std::size_t questions;
        int next_in_ms;
    } steps[] = {{999, 1, 1}, {1, 2, 2000}, {1999, 2, 1}, {1, 3, 4000}, {4000, 4, 8000}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.advance_ms);
        clock.advance(std::chrono::milliseconds(s.advance_ms));
        if (s.questions > count()) {
            ASSERT_TRUE(responder.wait_for_questions(s.questions));
        }
        ASSERT_TRUE(clock.wait_due_in(std::chrono::milliseconds(s.next_in_ms)));
        EXPECT_EQ(count(), s.questions);
    }
    EXPECT_FALSE(responder.questions().back().unicast_response);
    // The same answers again change nothing, so nothing more is reported.
    EXPECT_FALSE(next(*b, 100));
}

TEST_F(BrowserTest, NextEventAnswersNothingAtTheDeadlineAndAfterShutdown) {
    auto b = browser();
    ASSERT_TRUE(b->browse(kType));
    EXPECT_FALSE(next(*b, 1500));
    b->shutdown();
    EXPECT_FALSE(b->next_event(core::Clock::time_point::max()));
    EXPECT_FALSE(b->browse("printer.local."));
}

}  // namespace
}  // namespace qorvi::mdns
