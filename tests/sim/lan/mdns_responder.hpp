#pragma once
// A controller's mDNS responder on 127.0.0.1: it answers the questions of a
// one-shot querier directly to the querier's address and port, as a
// responder answers a question that does not come from port 5353. Its
// messages are written here, apart from the back end's DNS code, and use
// name compression.

#include "sim/lan/udp_socket.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qorvi::sim::lan {

struct MdnsInstance {
    std::string label;  // "qorvi-ABC123"
    std::string host;  // "qorvi-abc123.local."
    std::uint16_t port = 5886;  // the SRV port
    std::vector<std::string> txt;  // "tcp=5886", ...
    std::vector<std::string> addresses;  // written in this order, IPv4 as A, IPv6 as AAAA
    /// SRV, TXT and address records travel with the PTR answer; when false
    /// the querier has to ask for them.
    bool bundled = true;
};

struct SeenQuestion {
    std::string name;
    std::uint16_t type = 0;
    bool unicast_response = false;
};

class MdnsResponder {
public:
    explicit MdnsResponder(std::string service_type = "_qorvi-ctl._udp.local.");
    std::uint16_t port() const { return service_.port(); }

    void set_instances(std::vector<MdnsInstance> instances);
    std::vector<SeenQuestion> questions() const;
    bool wait_for_questions(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    std::vector<std::uint8_t> answer(std::span<const std::uint8_t> query);

    const std::string type_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<MdnsInstance> instances_;
    std::vector<SeenQuestion> seen_;
    DatagramService service_;
};

}  // namespace qorvi::sim::lan
