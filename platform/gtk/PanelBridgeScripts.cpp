/*
 * Builds the source text of two scripts, one for the page's world and one for an isolated world,
 * from a list of message channels. Registrations are first reduced to channels, the channels
 * become one JSON table, and each script source is then joined to its settings as a function call.
 * Both scripts get the same table, so they agree on the event names.
 */
#include "PanelBridgeScripts.h"

#include <nlohmann/json.hpp>

#include "isolated-world-relay.js.h"
#include "page-world-shim.js.h"
#include "quillora/platform/LargeTransfer.h"
#include "quillora/platform/TransferPipe.h"

namespace quillora::gtk {

namespace {

// [[eventName, channel, membersRead or null, largeTextMembers, dataMembers], ...].
nlohmann::json channelTable(const std::vector<BridgeChannel>& channels,
                            std::string_view eventPrefix) {
    auto table = nlohmann::json::array();
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const auto& channel = channels[i];
        // Stays null when membersRead is unset, which keeps that case apart from a set but empty
        // list.
        nlohmann::json members = nullptr;
        if (channel.membersRead) members = *channel.membersRead;
        nlohmann::json large = nlohmann::json::object();
        for (const auto& [type, member] : channel.largeTextMembers) large[type] = member;
        nlohmann::json data = nlohmann::json::object();
        for (const auto& [type, member] : channel.dataMembers) data[type] = member;
        // The position makes the event name unique within the table: with the prefix "p", the
        // second channel gets "p:1".
        table.push_back({std::string(eventPrefix) + ":" + std::to_string(i), channel.name, members,
                         large, data});
    }
    return table;
}

}  // namespace

BridgeChannel bridgeChannelOf(const ScriptMessageHandlerRegistration& registration) {
    // Filled by position, so the order must follow the fields of BridgeChannel.
    return {registration.name, registration.membersRead, registration.largeTextMembers,
            registration.dataMembers};
}

PanelBridgeScripts makePanelBridgeScripts(const std::vector<BridgeChannel>& channels,
                                          std::string_view trustedOrigin,
                                          std::string_view eventPrefix) {
    const nlohmann::json table = channelTable(channels, eventPrefix);
    // Each script is a function of its settings, called at once; JSON is a
    // script literal, so no name or origin can break out of it.
    auto called = [](std::string_view source, const nlohmann::json& settings) {
        return std::string(source) + "(" +
               settings.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ");\n";
    };
    PanelBridgeScripts scripts;
    scripts.pageWorldShim = called(quillora::scripts::kPageWorldShimSource,
                                   {{"channels", table},
                                    {"largeThreshold", kLargeTransferThreshold},
                                    {"pipeName", kTransferPipeObject}});
    // Only this script is told the origin and the two transfer function names.
    scripts.isolatedWorldRelay = called(quillora::scripts::kIsolatedWorldRelaySource,
                                        {{"channels", table},
                                         {"trustedOrigin", std::string(trustedOrigin)},
                                         {"transferName", kLargeTransferFunction},
                                         {"openTransferName", kOpenTransferFunction}});
    return scripts;
}

}  // namespace quillora::gtk
