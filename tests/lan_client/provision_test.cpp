// lan_provision through the dispatcher against a simulated provisioning
// port on 127.0.0.1, with the 10 s limit in virtual time.

#include "lan_support.hpp"
#include "sim/lan/line_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qorvi::lan_client {
namespace {

using core::Value;
using sim::lan::LineServer;
using test::parse;
using testing::CallResult;

// Sends provisioning fields through the back end to a simulated port and checks the request line,
// the parsed reply and the failure texts. Each call opens with JSON fields and ends with the first
// reply line parsed as JSON. Calls run asynchronously while the test helper moves the virtual
// clock, so the time limit passes without a real wait. The simulated device's answer mode must be
// set before the call it is meant for.
class ProvisionTest : public ::testing::Test {
protected:
    // The fields are pasted in as JSON text, so a test can pass an object or an array. Port 0
    // stands for the simulated device's own port.
    CallResult provision(const std::string& fields, std::uint16_t port = 0) {
        auto f = backend.call_async("lan_provision", parse(fmt::format(R"({{"ip":"127.0.0.1","port":{},"fields":{}}})",
                                                                       port ? port : device.port(), fields)));
        return test::finish(f, clock);
    }

    testing::VirtualClock clock;
    testing::Backend backend;
    LineServer device;
};

TEST_F(ProvisionTest, SendsTheFieldsAsOneCompactLineAndAnswersTheFirstReplyLine) {
    // The reply ends at the first newline, with or without a carriage return, and what follows it
    // is ignored. The third reply has no newline at all and is still accepted. Any JSON value will
    // do, not just an object.
    const struct {
        const char* reply;
        const char* want;
    } cases[] = {
        {"{\"ok\":true}\r\nsecond line\n", R"({"ok":true})"},
        {"[1,2]\n", "[1,2]"},
        {"\"text\"", R"("text")"},
        {"42\n{\"never\":\"read\"}\n", "42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        device.answer(LineServer::Mode::reply, c.reply);
        EXPECT_EQ(provision(R"({ "ssid": "Shop", "pass": "p w", "n": 1 })"), CallResult::resolved(parse(c.want)));
    }
    // The spaces of the input are gone and the members are sorted: n, pass, ssid.
    EXPECT_EQ(device.lines().at(0), R"({"n":1,"pass":"p w","ssid":"Shop"})");
}

TEST_F(ProvisionTest, TheRequestLineHasEveryObjectsMembersInByteOrderOfTheirNames) {
    // Sorting goes by byte value, so "B" comes before "a", and "a" before the longer "a_". It
    // reaches objects inside arrays, but the array elements keep their order.
    const struct {
        const char* fields;
        const char* want_line;
    } cases[] = {
        {R"({"ssid":"n","a":[1,{"z":0,"b":null}],"pw":"p w"})", R"({"a":[1,{"b":null,"z":0}],"pw":"p w","ssid":"n"})"},
        {R"({"b":{"d":{"f":1,"e":2},"c":[]},"B":"é","a_":0,"a":1})",
         R"({"B":"é","a":1,"a_":0,"b":{"c":[],"d":{"e":2,"f":1}}})"},
        {R"([{"y":1,"x":2},"s",null])", R"([{"x":2,"y":1},"s",null])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        device.answer(LineServer::Mode::reply, "{}\n");
        EXPECT_EQ(provision(c.fields), CallResult::resolved(Value::object()));
        ASSERT_FALSE(device.lines().empty());
        // The device keeps the lines of earlier cases too, so the newest is the last one.
        EXPECT_EQ(device.lines().back(), c.want_line);
    }
}

TEST_F(ProvisionTest, EachFailureHasItsText) {
    const std::string port = std::to_string(device.port());
    // A close without a reply is treated as an empty line and fails in the JSON parser, not as a
    // connection error. The timeout and the overlong line name the port instead.
    const struct {
        LineServer::Mode mode;
        const char* reply;
        std::string want;
    } cases[] = {
        {LineServer::Mode::close, "",
         "bad provisioning response JSON: parse error at line 1, column 1: syntax error while parsing value - "
         "unexpected end of input; expected '[', '{', or a literal"},
        {LineServer::Mode::reply, "not json\n",
         "bad provisioning response JSON: parse error at line 1, column 2: syntax error while parsing value - "
         "invalid literal; last read: 'no'"},
        {LineServer::Mode::silence, "", "provisioning :" + port + " timed out"},
        // A line that never ends is cut off at 64 KiB.
        {LineServer::Mode::endless, "", "provisioning :" + port + " error: reply line too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        device.answer(c.mode, c.reply);
        EXPECT_EQ(provision("{}"), CallResult::rejected(c.want));
    }
}

TEST_F(ProvisionTest, WithoutAPortTheCallGoesTo5887) {
    // Nothing listens at 127.0.0.6:5887 on a machine that runs these tests.
    auto f = backend.call_async("lan_provision", parse(R"({"ip":"127.0.0.6","port":null,"fields":{}})"));
    const CallResult got = test::finish(f, clock);
    // A success means that some other program holds the port, which says nothing about the
    // default, so the test is skipped.
    if (got.ok) GTEST_SKIP() << "something answers at 127.0.0.6:5887";
    // The port in the error text is what proves that a null port became 5887.
    EXPECT_EQ(got, CallResult::rejected("provisioning :5887 error: connection refused (os error 111)"));
}

}  // namespace
}  // namespace qorvi::lan_client
