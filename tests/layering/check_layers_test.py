#!/usr/bin/env python3
"""The layer check over fabricated trees: each case adds files to a tree that
keeps its layers and names the offence the check must report (or none)."""
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import check_layers  # noqa: E402

# A small tree that keeps every rule: each module includes one below it.
BASE = {
    "src/core/json.hpp": "#pragma once\nnamespace qorvi::core { struct Value {}; }\n",
    "src/platform/ble/central.hpp": '#include "core/json.hpp"\n',
    "src/platform/ble/sim/radio.hpp": '#include "platform/ble/central.hpp"\n',
    "src/platform/crypto/crypto.hpp": '#include "core/json.hpp"\nstruct evp_md_ctx_st;\n',
    "src/platform/desktop/window.hpp": '#include "platform/crypto/crypto.hpp"\n',
    "src/platform/http/client.hpp": '#include "core/json.hpp"\n',
    "src/v1_transport/tlv.hpp": '#include "platform/ble/central.hpp"\n',
    "src/v1_transport/requests.hpp": '#include "v1_transport/tlv.hpp"\n',
    "src/secure_channel/channel.hpp": '#include "v1_transport/tlv.hpp"\n',
    "src/lan_client/lane.hpp": '#include "platform/http/client.hpp"\n',
    "src/device_service/device_service.hpp": (
        '#include "secure_channel/channel.hpp"\n'
        "namespace qorvi::device_service {\n"
        "class DeviceService;\n"
        "class Holder {\n    struct Impl;\n    friend class Other;\n};\n"
        "}\n"),
    "src/cloud/devices.cpp": '#include "lan_client/lane.hpp"\n',
    "src/media_upload/server.cpp": '#include "cloud/devices.hpp"\n#include "lan_client/lane.hpp"\n',
    "src/cloud/devices.hpp": "#pragma once\n",
    "src/app/run.cpp": '#include "platform/desktop/window.hpp"\n#include "media_upload/server.hpp"\n',
    "src/media_upload/server.hpp": "#pragma once\n",
    "tests/sim/ble/fleet.cpp": (
        '#include "core/json.hpp"\n#include "platform/crypto/crypto.hpp"\n'
        '#include "v1_transport/tlv.hpp"\n#include "platform/ble/sim/radio.hpp"\n#include "sim/ble/fleet.hpp"\n'),
    "tests/sim/ble/fleet.hpp": "namespace qorvi::sim { class Fleet { struct Part; }; struct Device; }\n",
    # A test of the client against a stand-in includes what it tests.
    "tests/sim/bluez/central_test.cpp": '#include "device_service/device_service.hpp"\n',
}

CASES = [
    ("the tree as it is", {}, None),
    ("an include from a lower rank to a higher one", {"src/v1_transport/gatt.cpp": '#include "lan_client/lane.hpp"\n'},
     "lower rank reaches higher: v1_transport -> lan_client (v1_transport/gatt.cpp)"),
    ("a platform module reaching a feature", {"src/platform/http/client.cpp": '#include "sound/generate.hpp"\n',
                                              "src/sound/generate.hpp": "#pragma once\n"},
     "lower rank reaches higher: platform/http -> sound (platform/http/client.cpp)"),
    ("a cycle within one rank", {"src/lan_client/settings.hpp": '#include "secure_channel/channel.hpp"\n',
                                 "src/secure_channel/exchange.cpp": '#include "lan_client/lane.hpp"\n'},
     ["cycle: lan_client -> secure_channel (lan_client/settings.hpp)",
      "cycle: secure_channel -> lan_client (secure_channel/exchange.cpp)"]),
    ("the desktop host below app", {"src/platform/http/tls.cpp": '#include "platform/desktop/window.hpp"\n'},
     "desktop host reached from below app: platform/http -> platform/desktop (platform/http/tls.cpp)"),
    ("a module nobody ranked", {"src/telemetry/report.cpp": '#include "core/json.hpp"\n'},
     "module without a rank: telemetry"),
    ("a forward declaration of another module's type",
     {"src/v1_transport/protocol_reference.hpp":
      "#pragma once\nnamespace qorvi::device_service {\nclass DeviceService;\n}\n"},
     "forward declaration of another module's type: qorvi::device_service::DeviceService "
     "(src/v1_transport/protocol_reference.hpp:3)"),
    ("a forward declaration in nested namespaces",
     {"src/cloud/frame.hpp": "namespace qorvi {\nnamespace ble {\n\nstruct Peripheral;\n}\n}\n"},
     "forward declaration of another module's type: qorvi::ble::Peripheral (src/cloud/frame.hpp:4)"),
    ("declarations that only look like one",
     {"src/cloud/frame.hpp": ("// namespace qorvi::ble { struct Peripheral; }\n"
                              'namespace qorvi::cloud {\nconstexpr const char* k = "namespace qorvi::ble { class X; }";\n'
                              "struct Frame;\nvoid f() { struct Local; }\n}\n")},
     None),
    ("the simulator including the client", {"tests/sim/ble/controller.cpp": '#include "v1_transport/requests.hpp"\n'},
     "simulator reaches the client: v1_transport/requests.hpp (tests/sim/ble/controller.cpp)"),
    ("the simulator declaring a client type ahead",
     {"tests/sim/ble/controller.hpp": "namespace qorvi::device_service { class DeviceService; }\n"},
     "forward declaration of another module's type: qorvi::device_service::DeviceService "
     "(tests/sim/ble/controller.hpp:1)"),
]


def build(root: Path, files: dict[str, str]) -> None:
    for name, text in {**BASE, **files}.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


class CheckLayers(unittest.TestCase):
    def test_fabricated_trees(self):
        for name, files, offences in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="layers-") as root:
                build(Path(root), files)
                if isinstance(offences, str):
                    offences = [offences]
                self.assertEqual(check_layers.check(Path(root)), offences or [])

    def test_this_repository_keeps_its_layers(self):
        self.assertEqual(check_layers.check(Path(__file__).resolve().parents[2]), [])


if __name__ == "__main__":
    unittest.main()
