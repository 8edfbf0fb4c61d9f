/*
 * Supplies the printed words for write types and a stateless central whose adapter list is always
 * empty.
 */
#include "platform/ble/central.hpp"

namespace qorvi::ble {

std::string_view write_type_word(WriteType type) {
    return type == WriteType::WithoutResponse ? "without-response" : "with-response";
}

namespace {

class NoAdapterCentral final : public Central {
public:
    Async<std::vector<AdapterHandle>> adapters() override { co_return std::vector<AdapterHandle>{}; }
};

}  // namespace

std::shared_ptr<Central> no_adapter_central() {
    // Created on the first call, even with several threads calling; later calls share it.
    static const auto central = std::make_shared<NoAdapterCentral>();
    return central;
}

}  // namespace qorvi::ble
