// The DNS message codec of the mDNS browser. The expected bytes were put
// together by hand (and with Python's struct module), label by label.

#include "platform/mdns/dns_message.hpp"

#include <gtest/gtest.h>

namespace qorvi::mdns {
namespace {

// Checks the DNS codec in both directions against fixed hex: questions are encoded and compared
// with the expected digits, while responses are turned into bytes by the hex helper and decoded
// into records. One well-formed response serves twice, first decoded field by field, then cut or
// patched into messages the decoder must refuse. The last test covers the case-blind name
// comparison and the lowercased key.
core::Bytes unhex(std::string_view s) { return core::from_hex(s).value(); }

TEST(DnsQuery, EncodesQuestionsWithTheUnicastResponseBit) {
    const std::vector<Question> one = {{"_qorvi-ctl._udp.local.", rr::PTR, true}};
    EXPECT_EQ(core::hex(encode_query(one)),
              "0000000000010000000000000a5f716f7276692d63746c045f756470056c6f63616c00000c8001");
    // The first name has no trailing dot yet still ends in the zero root byte. Its class stays
    // 0001, while the second question asks for a unicast answer and gets 8001, the top bit of the
    // class field.
    const std::vector<Question> two = {{"dev._s._udp.local", rr::SRV, false}, {"h.local.", rr::A, true}};
    EXPECT_EQ(core::hex(encode_query(two)),
              "000000000002000000000000"
              "03646576025f73045f756470056c6f63616c0000210001"
              "0168056c6f63616c0000018001");
}

// A response of one PTR answer and four additional records, every name
// after the first compressed: "dev" + pointer, "h" + pointer to "local".
constexpr const char* kResponse =
    "000084000000000100000004025f73045f756470056c6f63616c00000c000100000078000603646576c00cc0250021800100000078000a"
    "00000000162e0168c014c0250010800100000078000b087463703d363030300178c03d000180010000007800047f000005c03d001c80"
    "01000000780010fd000000000000000000000000000005";

TEST(DnsResponse, DecodesCompressedNamesAndTheBrowsingRecords) {
    auto m = decode_message(unhex(kResponse));
    ASSERT_TRUE(m) << m.error();
    EXPECT_TRUE(m->response());
    ASSERT_EQ(m->records.size(), 5u);
    const auto& ptr = m->records[0];
    EXPECT_EQ(ptr.name, "_s._udp.local.");
    EXPECT_EQ(ptr.type, rr::PTR);
    EXPECT_EQ(ptr.ttl, 120u);
    EXPECT_FALSE(ptr.cache_flush);
    // The data holds only the label "dev" and c00c, a pointer back to offset 12, where the
    // answer's own name starts.
    EXPECT_EQ(ptr.target, "dev._s._udp.local.");
    const auto& srv = m->records[1];
    EXPECT_EQ(srv.name, "dev._s._udp.local.");
    EXPECT_TRUE(srv.cache_flush);
    // The wire class is 8001: the top bit becomes cache_flush and must not remain in cls.
    EXPECT_EQ(srv.cls, rr::IN);
    EXPECT_EQ(srv.port, 5678);
    EXPECT_EQ(srv.target, "h.local.");
    EXPECT_EQ(m->records[2].txt, (std::vector<std::string>{"tcp=6000", "x"}));
    EXPECT_EQ(m->records[3].name, "h.local.");
    EXPECT_EQ(m->records[3].address, asio::ip::make_address("127.0.0.5"));
    EXPECT_EQ(m->records[4].address, asio::ip::make_address("fd00::5"));
}

TEST(DnsResponse, RefusesMalformedMessages) {
    // Dropping ten hex digits removes five bytes, so the last record announces 16 address bytes
    // but has only 11.
    const std::string good = kResponse;
    const struct {
        const char* name;
        std::string hex;
    } cases[] = {
        {"short header", "0000840000"},
        {"truncated record", good.substr(0, good.size() - 10)},
        // The PTR data points at itself (offset 37 = 0x25): a loop.
        {"pointer loop", good.substr(0, 37 * 2) + "c025" + good.substr(37 * 2 + 4)},
        {"pointer forward", "000084000000000100000000c00e000c00010000007800000000"},
        {"label type 0x40", "00008400000000010000000040000c000100000078000000"},
        {"A of 3 bytes", "000084000000000100000000000001000100000078000301020304"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decode_message(unhex(c.hex)));
    }
}

TEST(DnsNames, CompareWithoutAsciiCase) {
    EXPECT_TRUE(same_name("Qorvi-ABC._X._udp.LOCAL.", "qorvi-abc._x._UDP.local."));
    EXPECT_FALSE(same_name("a.local.", "b.local."));
    // The key keeps the trailing dot and changes only the case.
    EXPECT_EQ(name_key("H.Local."), "h.local.");
}

}  // namespace
}  // namespace qorvi::mdns
