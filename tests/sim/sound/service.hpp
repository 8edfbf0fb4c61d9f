#pragma once
// The stand-in sound-generation service on the stand-in cloud's server: one
// route, POST /v1/sound-generation, answered with audio bytes or a scripted
// error, every request recorded as it arrived.

#include "sim/cloud/server.hpp"

#include <string>
#include <vector>

namespace qorvi::sim::sound {

inline constexpr const char* kTarget = "/v1/sound-generation";

class Service {
public:
    /// "http://127.0.0.1:PORT", for the "sound" origin.
    std::string origin() const { return server_.origin(); }

    /// The next generations answer 200 with these bytes as audio/mpeg.
    void answer_audio(std::string bytes) {
        server_.route(
            "POST", kTarget,
            cloud::Reply{.status = 200, .headers = {{"Content-Type", "audio/mpeg"}}, .body = std::move(bytes)});
    }
    /// The next generations answer this status and body.
    void answer_error(int status, std::string body, std::string content_type = "application/json") {
        server_.route("POST", kTarget,
                      cloud::Reply{.status = status,
                                   .reason = "Scripted",
                                   .headers = {{"Content-Type", std::move(content_type)}},
                                   .body = std::move(body)});
    }

    std::vector<cloud::Received> requests() const { return server_.requests(); }

private:
    cloud::Server server_;
};

}  // namespace qorvi::sim::sound
