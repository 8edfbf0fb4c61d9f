#pragma once
// The records of the cloud's v1 adoption service. They are read from a JSON
// object only; a missing required member, a null one, a member of another
// type or a member given twice fails the read, members of other names are
// skipped. Written in declaration order, an absent optional as null.

#include "cloud/record_io.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

namespace qorvi::adoption {

struct ClaimInfo {
    std::string model;
    bool claimed = false;
    std::string expires_at;
};

struct DeviceRecord {
    std::string device_id;
    std::string serial_number;
    std::string model;
    std::optional<std::string> hw_rev;
    std::optional<std::string> fw_ver;
    std::optional<std::string> status;
    std::optional<bool> iot_provisioned;
    std::optional<std::string> thing_name;
    std::optional<std::string> adopted_at;
    std::optional<std::string> last_seen;
    std::optional<std::string> label;
};

/// The service's answer, private key included; it never leaves the call.
struct AdoptionIotCredentials {
    std::string thing_name;
    std::string certificate_pem;
    std::string private_key_pem;
    std::string ca_cert_pem;
    std::string endpoint;
    std::uint16_t port = 0;
};

/// What the command answers: the credentials without the private key.
struct PublicIotCredentials {
    std::string thing_name;
    std::string certificate_pem;
    std::string ca_cert_pem;
    std::string endpoint;
    std::uint16_t port = 0;
};

}  // namespace qorvi::adoption

namespace qorvi::cloud {

template <>
struct Schema<adoption::ClaimInfo> {
    using R = adoption::ClaimInfo;
    static constexpr std::string_view name = "ClaimInfo";
    static constexpr bool object_only = true;
    static constexpr auto fields =
        std::tuple{field("model", &R::model), field("claimed", &R::claimed), field("expires_at", &R::expires_at)};
};

template <>
struct Schema<adoption::DeviceRecord> {
    using R = adoption::DeviceRecord;
    static constexpr std::string_view name = "DeviceRecord";
    static constexpr bool object_only = true;
    static constexpr auto fields = std::tuple{field("device_id", &R::device_id),
                                              field("serial_number", &R::serial_number),
                                              field("model", &R::model),
                                              field("hw_rev", &R::hw_rev),
                                              field("fw_ver", &R::fw_ver),
                                              field("status", &R::status),
                                              field("iot_provisioned", &R::iot_provisioned),
                                              field("thing_name", &R::thing_name),
                                              field("adopted_at", &R::adopted_at),
                                              field("last_seen", &R::last_seen),
                                              field("label", &R::label)};
};

template <>
struct Schema<adoption::AdoptionIotCredentials> {
    using R = adoption::AdoptionIotCredentials;
    static constexpr std::string_view name = "AdoptionIotCredentials";
    static constexpr bool object_only = true;
    static constexpr auto fields = std::tuple{field("thing_name", &R::thing_name),
                                              field("certificate_pem", &R::certificate_pem),
                                              field("private_key_pem", &R::private_key_pem),
                                              field("ca_cert_pem", &R::ca_cert_pem),
                                              field("endpoint", &R::endpoint),
                                              field("port", &R::port)};
};

template <>
struct Schema<adoption::PublicIotCredentials> {
    using R = adoption::PublicIotCredentials;
    static constexpr std::string_view name = "PublicIotCredentials";
    static constexpr bool object_only = true;
    static constexpr auto fields =
        std::tuple{field("thing_name", &R::thing_name), field("certificate_pem", &R::certificate_pem),
                   field("ca_cert_pem", &R::ca_cert_pem), field("endpoint", &R::endpoint), field("port", &R::port)};
};

}  // namespace qorvi::cloud
