// Prints the bridge's two scripts as the panel's web view injects them, for
// the panel's own message table, as JSON: {pageWorldShim, isolatedWorldRelay,
// trustedOrigin, channel, membersRead, largeTextMembers, dataMembers and the
// names of the extension's objects}. The
// Node tests run exactly these texts against fake windows.

#include <iostream>

#include "PanelBridgeScripts.h"
#include "quillora/platform/LargeTransfer.h"
#include "quillora/platform/TransferPipe.h"
#include "support/LoadedPanel.h"

int main() {
    using namespace quillora;
    test::LoadedPanel panel;
    panel.load();
    const auto& configuration = panel.web().configuration;
    if (configuration.scriptMessageHandlers.size() != 1 || !configuration.trustedMessageOrigin) {
        std::cerr << "bridge-scripts: expected one channel and a trusted origin\n";
        return 1;
    }
    const auto& registration = configuration.scriptMessageHandlers.front();
    const auto channel = gtk::bridgeChannelOf(registration);
    const auto scripts = gtk::makePanelBridgeScripts({channel}, *configuration.trustedMessageOrigin,
                                                     "quillora-bridge-test");
    nlohmann::json out = {
        {"pageWorldShim", scripts.pageWorldShim},
        {"isolatedWorldRelay", scripts.isolatedWorldRelay},
        {"trustedOrigin", *configuration.trustedMessageOrigin},
        {"channel", channel.name},
        {"membersRead", channel.membersRead ? nlohmann::json(*channel.membersRead) : nullptr},
        {"largeTextMembers", channel.largeTextMembers},
        {"dataMembers", channel.dataMembers},
        {"largeThreshold", kLargeTransferThreshold},
        {"pipeName", kTransferPipeObject},
        {"transferName", kLargeTransferFunction},
        {"openTransferName", kOpenTransferFunction},
    };
    std::cout << out.dump() << "\n";
    return 0;
}
